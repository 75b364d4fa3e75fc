#include "src/sync/self_writes.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace velnor::sync {
namespace {

// A path as its components: a leading "/" as its own component, then the
// names, without empty components and without "." after the first.
std::vector<std::string_view> components(const std::string& text) {
    std::vector<std::string_view> parts;
    std::string_view rest(text);
    if (rest.starts_with('/')) parts.emplace_back("/");
    while (!rest.empty()) {
        const auto cut = rest.find('/');
        const auto name = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (name.empty()) continue;
        if (name == "." && !parts.empty()) continue;
        parts.push_back(name);
    }
    return parts;
}

bool is_recent(const SelfWrite& entry, SelfWriteClock::time_point now) {
    const auto age = now - entry.at;
    return age >= SelfWriteClock::duration::zero() && age < self_write_window;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a.native()) == components(b.native());
}

void prune_self_writes(SelfWriteList& list, SelfWriteClock::time_point now) {
    std::erase_if(list, [now](const SelfWrite& entry) { return !is_recent(entry, now); });
}

void record_self_write(SelfWriteList& list, const std::filesystem::path& path,
                       SelfWriteClock::time_point now) {
    prune_self_writes(list, now);
    list.push_back({path, now});
}

bool is_recent_self_write(const SelfWriteList& list, const std::filesystem::path& path,
                          SelfWriteClock::time_point now) {
    const auto wanted = components(path.native());
    return std::ranges::any_of(list, [&](const SelfWrite& entry) {
        return is_recent(entry, now) && components(entry.path.native()) == wanted;
    });
}

}  // namespace velnor::sync
