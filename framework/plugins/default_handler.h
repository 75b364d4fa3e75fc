#pragma once
// Handing things to the desktop through GIO (never a spawned xdg-open), and
// never by naming a program: an address goes to the default handler of its
// scheme, a folder to the default handler of folders. No file's own default
// program is ever asked, so nothing that a file's type would start (an
// executable, a desktop entry, a script) is reached from here.
#include <expected>
#include <filesystem>
#include <string>

#include "framework/invoke/plugin.h"

namespace velnor::fw::plugins {

// The page may name a program to open with (`with`); a given one is refused.
std::expected<void, std::string> refuse_named_program(const InvokeRequest& request);

// An absolute address other than "file:", to its scheme's default handler.
std::expected<void, std::string> launch_default(const std::string& uri);

// A local folder, to the desktop's file manager.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

// "file://" URI of an absolute local path.
std::expected<std::string, std::string> file_uri(const std::string& path);

}  // namespace velnor::fw::plugins
