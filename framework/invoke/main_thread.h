#pragma once
// Which thread is GTK's. Every GTK, WebKit and JSC call of the framework
// belongs on it; the check stops the process at the first call made
// elsewhere, so a reply or an event built on a task thread is found where it
// happens rather than as a damaged heap much later. The check is on in every
// build unless it is configured with VELNOR_MAIN_THREAD_CHECKS=OFF.
#include <string_view>

namespace velnor::fw {

// Called once, on the thread that initialises GTK.
void mark_main_thread();
// True on the marked thread, and also before any thread was marked (tests of
// single parts run without an application).
bool on_main_thread();
// Ends the process with "velnor: {where} called off the main thread" when
// called off the main thread.
void assert_main_thread(std::string_view where);

}  // namespace velnor::fw
