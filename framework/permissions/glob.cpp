/*
 * Matches text against a capability's glob pattern by recursive backtracking, walking pattern and
 * text together one character at a time; Glob::matches only hands its stored pattern and separator
 * to that walk.
 */
#include "framework/permissions/glob.h"

namespace velnor::fw {

namespace {

// Backtracking match; patterns are short and fixed at build time.
bool match_at(std::string_view p, std::string_view t, char sep) {
    while (!p.empty()) {
        if (p.starts_with("**")) {
            std::string_view rest = p.substr(2);
            // "/**" at the end also matches the folder itself.
            for (std::size_t i = 0; i <= t.size(); ++i)
                if (match_at(rest, t.substr(i), sep)) return true;
            return false;
        }
        if (p.front() == '*') {
            std::string_view rest = p.substr(1);
            for (std::size_t i = 0; i <= t.size(); ++i) {
                if (match_at(rest, t.substr(i), sep)) return true;
                // The rest is tried at the separator itself before giving up, so with separator
                // '/' the pattern "*.txt" fails on "a/b.txt": the star may not swallow "a/".
                if (i < t.size() && sep != '\0' && t[i] == sep) return false;
            }
            return false;
        }
        if (t.empty()) return false;
        if (p.front() == '?') {
            if (sep != '\0' && t.front() == sep) return false;
        } else if (p.front() != t.front()) {
            return false;
        }
        p.remove_prefix(1);
        t.remove_prefix(1);
    }
    return t.empty();
}

}  // namespace

bool Glob::matches(std::string_view text) const {
    return match_at(pattern_, text, separator_);
}

}  // namespace velnor::fw
