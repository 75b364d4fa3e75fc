#pragma once
// The simulated user's hands on the sync folder, and the simulation's view of it.
// Paths are relative to the folder, "/"-separated.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sync_sim/schedule.h"

namespace velnor::sim {

// Names of the files a replacing save writes beside its target first.
inline constexpr std::string_view kSaveMarker = ".sim-save-";

// Writes `bytes` to the path as the write's method says; missing folders are made.
std::expected<void, std::string> write_local(const std::filesystem::path& root, const LocalWrite& write,
                                             std::string_view bytes, std::uint64_t save_number);

enum class RenameOutcome { moved, missing, taken, failed };
// Moves without replacing anything at `to`; a missing parent of `to` is made.
RenameOutcome rename_local(const std::filesystem::path& root, const std::string& from, const std::string& to);

// Makes a folder refuse new, renamed and removed entries, or lifts that again.
// Root ignores permission bits, so for root the folder is marked immutable
// instead (the file system must support the mark; ext4 does); root of a user
// namespace, which may not mark, has given up overriding the bits.
std::expected<void, std::string> set_read_only(const std::filesystem::path& folder, bool read_only);

struct LocalFile {
    std::string path;
    std::string hash;
    std::uint64_t size = 0;
    std::string head;  // the first line, when it reads like a content's "s1#23"
};

// The first line of `bytes` when it reads like the start of a content; "" otherwise.
std::string content_head(std::string_view bytes);

// Every regular file below the root, read and hashed; entries that vanish
// while it looks are left out.
std::vector<LocalFile> read_folder(const std::filesystem::path& root);
// Path, size and modification time of every entry: changes when anything does.
std::string folder_signature(const std::filesystem::path& root);

}  // namespace velnor::sim
