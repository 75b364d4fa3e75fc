#pragma once
// Glob patterns of capabilities: window labels, opener URLs and paths.
// "*" matches any run of characters except the separator, "**" any run at all,
// "?" one character other than the separator. Without a separator ("\0"), "*"
// also crosses "/".
#include <string>
#include <string_view>

namespace velnor::fw {

class Glob {
public:
    Glob() = default;
    explicit Glob(std::string pattern, char separator = '\0')
        : pattern_(std::move(pattern)), separator_(separator) {}

    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    char separator_ = '\0';
};

}  // namespace velnor::fw
