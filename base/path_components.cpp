/*
 * Splits a path on '/' into root, current, parent and name components that view the caller's text,
 * so they are valid only while that text lives; last_name takes the last component of that same
 * split, so the two always agree on what a component is.
 */
#include "base/path_components.h"

#include <algorithm>

namespace velnor::base {

std::vector<PathComponent> path_components(std::string_view path) {
    std::vector<PathComponent> components;
    std::size_t at = 0;
    if (!path.empty() && path.front() == '/') {
        components.push_back({PathComponent::Kind::root, path.substr(0, 1)});
        at = 1;
    }
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        if (part == ".") {
            // Only a leading "." stands for something.
            if (components.empty()) components.push_back({PathComponent::Kind::current, part});
            continue;
        }
        components.push_back({part == ".." ? PathComponent::Kind::parent : PathComponent::Kind::name, part});
    }
    return components;
}

std::string_view last_name(std::string_view path) {
    const auto components = path_components(path);
    // A lone root yields nothing, and "a/." yields "a", because the trailing "." was dropped by
    // the split.
    if (components.empty() || components.back().kind == PathComponent::Kind::root) return {};
    return components.back().bytes;
}

}  // namespace velnor::base
