// Preloaded into the program by the drop benchmark: a 5 ms GLib timeout on the
// main context that writes every gap over 16 ms between two of its ticks, as
// "<monotonic µs at the gap's end> <gap µs>", to the file $VELNOR_STALL_LOG.
// The variable LD_PRELOAD is taken out again, so the web processes that the
// program starts do not carry the meter.
#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace {

FILE* log_file = nullptr;
gint64 last_tick = 0;

gboolean tick(gpointer) {
    gint64 now = g_get_monotonic_time();
    if (last_tick != 0 && now - last_tick > 16000) {
        std::fprintf(log_file, "%lld %lld\n", static_cast<long long>(now), static_cast<long long>(now - last_tick));
        std::fflush(log_file);
    }
    last_tick = now;
    return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void start_meter() {
    const char* path = std::getenv("VELNOR_STALL_LOG");
    unsetenv("LD_PRELOAD");
    if (!path || !*path) return;
    log_file = std::fopen(path, "a");
    if (!log_file) return;
    g_timeout_add(5, tick, nullptr);
}

}  // namespace
