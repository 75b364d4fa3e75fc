#pragma once
// The application: built from plugins, one command dispatch, one setup hook and
// window-event handlers, then run on the GTK main thread until the process ends.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/app_context.h"
#include "framework/invoke/invocation.h"
#include "framework/app/managed_state.h"
#include "framework/invoke/plugin.h"

namespace velnor::fw {

class AppCore;
class App;
class Window;
struct WindowEvent;

// The framework's name, as its fatal messages give it.
inline constexpr std::string_view kFrameworkName = "Velnor framework";

// A copyable reference to the running application.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // Any thread; events reach the page in the order they were emitted.
    void emit(std::string_view event, const Json& payload) const;
    void emit_to(std::string_view window_label, std::string_view event, const Json& payload) const;
    // For payloads whose key order matters: `payload_json` is delivered as it stands.
    void emit_json_text(std::string_view event, std::string payload_json) const;
    void run_on_main(std::function<void()> job) const;
    // Ends the event loop and then the process with `code`.
    void exit(int code) const;

    Window* get_window(std::string_view label) const;
    const AppContext& context() const;
    const Image& default_window_icon() const;
    // The per-user data folder named by the identifier; "unknown path" when unresolvable.
    std::expected<std::filesystem::path, std::string> app_data_dir() const;

    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return managed().manage(std::move(value));
    }
    template <class T>
    std::expected<std::shared_ptr<T>, std::string> state(std::string_view argument, std::string_view command) const {
        return managed().get<T>(argument, command);
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return managed().try_get<T>();
    }

    AppCore& core() const { return *core_; }

private:
    ManagedState& managed() const;
    std::shared_ptr<AppCore> core_;
};

// One command invocation of the page as the application's dispatch sees it.
struct Invocation {
    std::string command;
    InvokeBody body;
    std::string window_label;
    Responder responder;
    AppHandle app;
};

// Returns true when it took the command (and then has answered it).
using CommandDispatch = std::function<bool(Invocation)>;

enum class RunEvent { Ready, ExitRequested, Exit };
using RunEventHandler = std::function<void(AppHandle&, RunEvent)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

class App {
public:
    explicit App(std::shared_ptr<AppCore> core) : handle_(std::move(core)) {}
    AppHandle handle() const { return handle_; }

    // Creates the start-up windows, runs the plugins' and the application's
    // setup, then the event loop. Never returns.
    [[noreturn]] void run(RunEventHandler on_event);

private:
    AppHandle handle_;
};

class AppBuilder {
public:
    AppBuilder();
    AppBuilder& plugin(PluginPtr plugin);
    AppBuilder& invoke_handler(CommandDispatch dispatch);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventHandler handler);
    // The plugins' names in registration order.
    std::vector<std::string> plugin_names() const;

    std::expected<App, std::string> build(AppContext context);

private:
    std::vector<PluginPtr> plugins_;
    CommandDispatch dispatch_;
    SetupHook setup_;
    std::vector<WindowEventHandler> window_handlers_;
};

}  // namespace velnor::fw
