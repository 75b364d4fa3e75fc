#pragma once
// The shell plugin's own scope for `open`: a "mailto:", "tel:", "http://" or
// "https://" address whose next character is a letter, digit or underscore,
// followed by at least one more character, with no line break anywhere and no
// NUL (the address is handed on as a C string). Checked in one pass, so an
// address of any length is answered.
#include <string_view>

namespace velnor::fw::plugins {

bool shell_open_admitted(std::string_view address);

}  // namespace velnor::fw::plugins
