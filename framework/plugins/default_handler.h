#pragma once
// Handing a URI to the desktop: the system's default handler for its scheme
// or content type, through GIO (never a spawned xdg-open).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::fw::plugins {

// `program` names an installed desktop application ("org.gnome.Nautilus" or
// its .desktop file name) to use instead of the default one.
std::expected<void, std::string> launch_default(const std::string& uri, const std::optional<std::string>& program = {});

// "file://" URI of an absolute local path.
std::expected<std::string, std::string> file_uri(const std::string& path);

}  // namespace velnor::fw::plugins
