#pragma once
// Failed pushes that the watch-and-push task tries again, so that a file
// does not stay local only because the service or the network failed once.
// - `is_transient_push_error`: whether a push error may pass by itself,
//   judged by its kind: no answer, a cut or unreadable answer, 404 (a remote
//   folder removed meanwhile: the next try resolves the folders anew), 408,
//   425, 429 or any 5xx, a failed read or database statement, anything not
//   known to be a refusal. A refusal that the same request will meet again is
//   not: another status (a 4xx, a 3xx), a failed redirect, what the engine
//   itself refuses (a content type that cannot be sent, a path the push never
//   sends: "not uploaded: …").
// - `PushRetries`: the paths waiting for another try. The first pause is
//   `first`, each later one twice the one before, never longer than
//   `longest` (the pull interval: a file is tried again by the next pull
//   pass at the latest). A refusal leaves the list: the same content would
//   be refused again, so it is tried again only when the file changes (a new
//   event) or at the next start. A path that is pushed, or needs nothing,
//   leaves too.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velnor::sync {

bool is_transient_push_error(const base::Error& error);

class PushRetries {
public:
    using Clock = std::chrono::steady_clock;

    PushRetries(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    enum class Failure { transient, refusal };

    void failed(const std::filesystem::path& path, Clock::time_point now, Failure failure = Failure::transient);
    void succeeded(const std::filesystem::path& path);
    // Not tried before `due` (a file still being written), with no failure
    // counted: a path already waiting keeps its pause and the later due time.
    // False, and nothing held, once the path has been held on and off for
    // longer than `longest`: a file that is always being written (a log) is
    // sent as it stands rather than never.
    bool held(const std::filesystem::path& path, Clock::time_point now, Clock::time_point due);

    // The paths whose pause is over, in the order they failed; each is handed
    // out once, and stays listed with its pause until it fails or succeeds.
    std::vector<std::filesystem::path> take_due(Clock::time_point now);

    std::size_t size() const { return waiting_.size(); }
    // Every path still waiting, in the order they failed.
    std::vector<std::filesystem::path> paths() const;

private:
    struct Waiting {
        std::filesystem::path path;
        Clock::duration pause;
        Clock::time_point due;
        bool handed_out;
        std::optional<Clock::time_point> held_since;  // cleared by a try that is made
    };

    Clock::duration first_;
    Clock::duration longest_;
    std::vector<Waiting> waiting_;
};

}  // namespace velnor::sync
