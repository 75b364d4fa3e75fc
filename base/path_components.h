#pragma once
// A path as its components, split the way the path type does: "/" separates,
// repeated separators and "." after the first component are dropped, a
// leading "/" is the root. The components view the text they were split from.
#include <string_view>
#include <vector>

namespace velnor::base {

struct PathComponent {
    enum class Kind { root, current, parent, name };
    Kind kind;
    std::string_view bytes;

    bool operator==(const PathComponent&) const = default;
};

std::vector<PathComponent> path_components(std::string_view path);

// The last component's bytes; empty for an empty path or the root alone.
std::string_view last_name(std::string_view path);

}  // namespace velnor::base
