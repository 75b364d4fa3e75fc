#include "framework/app/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "framework/app/app_core.h"
#include "framework/invoke/json_text.h"
#include "framework/invoke/main_thread.h"
#include "framework/app/process.h"
#include "platform/known_folders.h"

namespace velnor::fw {

// ---- AppCore -------------------------------------------------------------

AppCore::AppCore(AppContext context_in, std::vector<PluginPtr> plugins_in, CommandDispatch dispatch_in,
                 SetupHook setup_in, std::vector<WindowEventHandler> window_handlers_in)
    : context(std::move(context_in)),
      plugins(std::move(plugins_in)),
      dispatch(std::move(dispatch_in)),
      setup(std::move(setup_in)),
      window_handlers(std::move(window_handlers_in)) {}

AppCore::~AppCore() {
    windows.clear();
    trays.clear();
    if (web_context) g_object_unref(web_context);
}

std::filesystem::path AppCore::app_data_dir() const {
    auto dir = handle_data_dir(context.config.identifier);
    return dir ? *dir : std::filesystem::path();
}

void AppCore::emit(std::string_view event, const Json& payload) { emit_to({}, event, payload); }

void AppCore::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    emit_text(label, event, json_text(payload));
}

void AppCore::emit_text(std::string_view label, std::string_view event, std::string payload_json) {
    std::string envelope = "{\"event\":" + json_text(Json(std::string(event))) + ",\"payload\":" +
                           utf8_text(std::move(payload_json)) + ",\"id\":" + std::to_string(++next_event_id) + "}";
    queue.post([this, target = std::string(label), envelope = std::move(envelope)] {
        for (auto& window : windows)
            if (target.empty() || window->label() == target) window->deliver_event(envelope);
    });
}

void* AppCore::native_window(std::string_view label) {
    Window* found = window(label);
    return found ? found->gtk_window() : nullptr;
}

Window* AppCore::window(std::string_view label) const {
    for (const auto& window : windows)
        if (window->label() == label) return window.get();
    return nullptr;
}

Plugin* AppCore::area(std::string_view name) const {
    for (const auto& plugin : plugins)
        if (plugin->name() == name) return plugin.get();
    return nullptr;
}

void AppCore::window_event(Window& window, WindowEvent& event) {
    for (auto& handler : window_handlers) handler(window, event);
}

std::expected<std::filesystem::path, std::string> handle_data_dir(std::string_view identifier) {
    return platform::data_folder_of(identifier);
}

// ---- AppHandle -----------------------------------------------------------

void AppHandle::emit(std::string_view event, const Json& payload) const { core_->emit(event, payload); }

void AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
    core_->emit_to(label, event, payload);
}

void AppHandle::emit_json_text(std::string_view event, std::string payload_json) const {
    core_->emit_text({}, event, std::move(payload_json));
}

void AppHandle::run_on_main(std::function<void()> job) const { core_->queue.post(std::move(job)); }

void AppHandle::exit(int code) const {
    assert_main_thread("AppHandle::exit");
    core_->exit_code = code;
    core_->exit_requested = true;
    if (gtk_main_level() > 0) gtk_main_quit();
}

Window* AppHandle::get_window(std::string_view label) const {
    assert_main_thread("AppHandle::get_window");
    return core_->window(label);
}
const AppContext& AppHandle::context() const { return core_->context; }
const Image& AppHandle::default_window_icon() const { return core_->context.default_window_icon; }
ManagedState& AppHandle::managed() const { return core_->managed; }

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
    return handle_data_dir(core_->context.config.identifier);
}

// ---- App -----------------------------------------------------------------

void App::run(RunEventHandler on_event) {
    AppCore& core = handle_.core();

    for (const auto& config : core.context.config.windows) {
        if (!config.create) continue;
        auto window = Window::create(core, config);
        if (!window) fatal("Failed to setup app: " + window.error());
        core.windows.push_back(std::move(*window));
    }
    for (auto& plugin : core.plugins) plugin->setup(core);
    if (core.setup) {
        auto result = core.setup(*this);
        if (!result) fatal("Failed to setup app: error encountered during setup hook: " + result.error());
    }
    if (on_event) on_event(handle_, RunEvent::Ready);

    if (!core.exit_requested) gtk_main();

    if (on_event) {
        on_event(handle_, RunEvent::ExitRequested);
        on_event(handle_, RunEvent::Exit);
    }
    // Nothing queued may run once the views start to go: engine events and
    // late replies still on their way are dropped.
    core.queue.close();
    // Closing the views first lets their web processes end with us.
    for (auto& window : core.windows) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // The tray's last replies (the menu's "quit" among them) still reach the host.
    if (!core.trays.empty()) {
        if (GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)})
            g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    }
    end_process(core.exit_code);
}

// ---- AppBuilder ----------------------------------------------------------

AppBuilder::AppBuilder() : dispatch_([](Invocation) { return false; }) {}

AppBuilder& AppBuilder::plugin(PluginPtr plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandDispatch dispatch) {
    dispatch_ = std::move(dispatch);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    window_handlers_.push_back(std::move(handler));
    return *this;
}

std::vector<std::string> AppBuilder::plugin_names() const {
    std::vector<std::string> names;
    for (const auto& plugin : plugins_) names.emplace_back(plugin->name());
    return names;
}

namespace {

// GDK probes GLX when it opens the display: a second start of Mesa beside
// the one WebKit makes over EGL. Nothing in our windows draws with GDK's GL,
// the view paints in software. GDK reads the switch once, so it is gone
// again before anything we start inherits it; a value the user set stays.
bool open_display_without_gl() {
    if (std::getenv("GDK_GL")) return gtk_init_check(nullptr, nullptr);
    setenv("GDK_GL", "disable", 1);
    bool opened = gtk_init_check(nullptr, nullptr);
    unsetenv("GDK_GL");
    return opened;
}

// The desktop knows the program by its identifier: the desktop entry of
// that name and its StartupWMClass match what GTK takes from GLib's program
// name (the Wayland app id, the X class's instance) and from GDK's class
// (which GDK would otherwise capitalise).
void name_the_program(const Config& config) {
    if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
}

}  // namespace

std::expected<App, std::string> AppBuilder::build(AppContext context) {
    name_the_program(context.config);
    if (!open_display_without_gl()) return std::unexpected(std::string("cannot open the display"));
    if (!context.config.identifier.empty()) gdk_set_program_class(context.config.identifier.c_str());
    mark_main_thread();

    std::vector<PluginPtr> areas = make_core_areas();
    for (auto& plugin : plugins_) {
        for (const auto& existing : areas)
            if (existing->name() == plugin->name())
                return std::unexpected("plugin " + std::string(plugin->name()) + " is registered twice");
        areas.push_back(std::move(plugin));
    }
    plugins_.clear();

    auto core = std::make_shared<AppCore>(std::move(context), std::move(areas), std::move(dispatch_),
                                          std::move(setup_), std::move(window_handlers_));
    core->automation = automation_requested();
    auto web_context = make_web_context(*core);
    if (!web_context) return std::unexpected(web_context.error());
    core->web_context = *web_context;
    return App(core);
}

}  // namespace velnor::fw
