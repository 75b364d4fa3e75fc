/*
 * Classifies push errors as transient or refusals, and keeps the list of paths waiting for another
 * try. Each entry carries its pause, due time, whether take_due has handed it out, and since when
 * a still-written file has been held; failed doubles the pause only after a handed-out try, held
 * postpones without counting a failure, and succeeded or a refusal drops the entry.
 */
#include "src/sync/push_retry.h"

#include <algorithm>

namespace velnor::sync {

bool is_transient_push_error(const base::Error& error) {
    using base::ErrorKind;
    switch (error.kind()) {
    case ErrorKind::http_status: {
        // A status line without three digits says nothing of the request.
        const long status = error.status();
        // For example 503, 429 or 0 count as transient, while 403 or 301 do not.
        return status < 100 || status >= 500 || status == 404 || status == 408 || status == 425 || status == 429;
    }
    case ErrorKind::redirect:
    case ErrorKind::refused: return false;
    case ErrorKind::other:
    case ErrorKind::network:
    case ErrorKind::bad_request:
    case ErrorKind::bad_data:
    case ErrorKind::file_system:
    case ErrorKind::database: return true;
    }
    return true;
}

PushRetries::PushRetries(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : first_(std::max(first, std::chrono::milliseconds(1))), longest_(std::max(first_, Clock::duration(longest))) {}

void PushRetries::failed(const std::filesystem::path& path, Clock::time_point now, Failure failure) {
    if (failure == Failure::refusal) return succeeded(path);
    auto found = std::ranges::find(waiting_, path, &Waiting::path);
    if (found == waiting_.end()) {
        waiting_.push_back({path, first_, now + first_, false, std::nullopt});
        return;
    }
    // A failure of a path that was not tried again in between (a new change
    // of the file) leaves the pause as it is.
    if (found->handed_out) found->pause = std::min(found->pause * 2, longest_);
    // An entry created by held has a zero pause, which this raises to `first`.
    found->pause = std::clamp(found->pause, first_, longest_);
    found->due = now + found->pause;
    found->handed_out = false;
    found->held_since.reset();
}

bool PushRetries::held(const std::filesystem::path& path, Clock::time_point now, Clock::time_point due) {
    auto found = std::ranges::find(waiting_, path, &Waiting::path);
    if (found == waiting_.end()) {
        waiting_.push_back({path, Clock::duration::zero(), due, false, now});
        return true;
    }
    if (!found->held_since) found->held_since = now;
    // Once the holds span more than `longest`, the window restarts and the caller tries the push
    // anyway.
    if (now - *found->held_since > longest_) {
        found->held_since.reset();
        return false;
    }
    // A handed-out entry takes the new due time; otherwise the later of the two is kept.
    if (found->handed_out || found->due < due) found->due = due;
    found->handed_out = false;
    return true;
}

void PushRetries::succeeded(const std::filesystem::path& path) {
    std::erase_if(waiting_, [&](const Waiting& waiting) { return waiting.path == path; });
}

std::vector<std::filesystem::path> PushRetries::take_due(Clock::time_point now) {
    std::vector<std::filesystem::path> due;
    for (Waiting& waiting : waiting_) {
        if (waiting.handed_out || waiting.due > now) continue;
        waiting.handed_out = true;
        due.push_back(waiting.path);
    }
    return due;
}

std::vector<std::filesystem::path> PushRetries::paths() const {
    std::vector<std::filesystem::path> paths;
    for (const auto& waiting : waiting_) paths.push_back(waiting.path);
    return paths;
}

}  // namespace velnor::sync
