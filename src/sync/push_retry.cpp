#include "src/sync/push_retry.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace velnor::sync {
namespace {

// The status words of the requests a push makes ("upload 503 Service Unavailable: …").
constexpr std::array<std::string_view, 3> kStatusWords{"list ", "mkdir ", "upload "};

int status_of(std::string_view error) {
    for (std::string_view word : kStatusWords) {
        if (!error.starts_with(word)) continue;
        const std::string_view rest = error.substr(word.size());
        if (rest.size() < 4 || rest[3] != ' ') return 0;
        int code = 0;
        for (char digit : rest.substr(0, 3)) {
            if (!std::isdigit(static_cast<unsigned char>(digit))) return 0;
            code = code * 10 + (digit - '0');
        }
        return code;
    }
    return 0;
}

}  // namespace

bool is_transient_push_error(std::string_view error) {
    if (const int status = status_of(error); status != 0) {
        return status >= 500 || status == 404 || status == 408 || status == 425 || status == 429;
    }
    if (error.starts_with("mime: ") || error.starts_with("not uploaded: ")) return false;
    if (error.find("error following redirect") != std::string_view::npos) return false;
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
    if (now - *found->held_since > longest_) {
        found->held_since.reset();
        return false;
    }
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
