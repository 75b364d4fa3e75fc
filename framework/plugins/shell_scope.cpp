/*
 * Admits an address for shell open only when it begins with one of four scheme prefixes, compared
 * case-sensitively, and what follows keeps the header's rules.
 */
#include "framework/plugins/shell_scope.h"

#include <array>

namespace velnor::fw::plugins {

namespace {

// ASCII only: the check must not depend on the process's locale.
bool is_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool shell_open_admitted(std::string_view address) {
    static constexpr std::array<std::string_view, 4> schemes = {"mailto:", "tel:", "http://", "https://"};
    for (std::string_view scheme : schemes) {
        if (!address.starts_with(scheme)) continue;
        std::string_view rest = address.substr(scheme.size());
        // For "tel:1" the rest "1" is too short, "tel:12" passes. The three-character view keeps
        // the NUL in the set of refused characters.
        return rest.size() >= 2 && is_word(static_cast<unsigned char>(rest.front())) &&
               rest.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
    }
    return false;
}

}  // namespace velnor::fw::plugins
