// From the process entry to the event loop: builder, plugins, hooks, the
// application context on a thread of its own, the build, the loop.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "framework/plugins/plugins.h"
#include "framework/app/process.h"
#include "manifest/app_context.h"
#include "src/lib/shell.h"

namespace velnor::app {

namespace {

// 8 MiB, the size named in the creation error message below.
constexpr size_t kContextStackSize = 8 * 1024 * 1024;

// Passed to the thread by address; it stays valid because make_app_context joins the thread before
// reading it.
struct ContextThread {
    fw::AssetTable assets;
    std::optional<fw::AppContext> context;
};

// No exception may leave the thread: running out of memory ends the process here.
void* context_thread_body(void* data) {
    auto* job = static_cast<ContextThread*>(data);
    try {
        // On any exception context stays empty, which make_app_context turns into a fatal error.
        job->context.emplace(manifest::context_thread_main(std::move(job->assets)));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    } catch (...) {
    }
    return nullptr;
}

fw::AppContext make_app_context() {
    ContextThread job{embedded::page_assets(), std::nullopt};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, hence strerror(rc).
    int rc = pthread_create(&thread, &attr, context_thread_body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fw::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "gen-app-context");
    // A blocking join: nothing proceeds until the context is built, and job outlives the thread.
    pthread_join(thread, nullptr);

    if (!job.context) fw::fatal("the generated application context failed during its creation");
    return std::move(*job.context);
}

}  // namespace

void program_entry() { run(); }

void run() {
    fw::AppBuilder builder;
    builder.plugin(fw::make_opener_plugin())
        .plugin(fw::make_shell_plugin())
        .plugin(fw::make_dialog_plugin())
        .plugin(fw::make_fs_plugin())
        .plugin(fw::make_http_plugin())
        .plugin(fw::make_notification_plugin())
        .plugin(fw::make_store_plugin())
        .plugin(fw::make_credentials_plugin());
    // Every page command goes through dispatch_command_once.
    builder.invoke_handler(dispatch_command_once);
    builder.setup(on_setup);
    builder.on_window_event(handle_window_event);

    // Made after the hooks are registered and before build, which takes it by move.
    fw::AppContext context = make_app_context();

    auto app = builder.build(std::move(context));
    if (!app) fw::fatal("error while running " + std::string(fw::kFrameworkName) + " application: " + app.error());
    // The run-event callback does nothing with any event.
    app->run([](fw::AppHandle&, fw::RunEvent) {});
}

}  // namespace velnor::app
