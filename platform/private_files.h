#pragma once
// The user's own data: a folder only its owner may enter (0700) and files
// only its owner may read (0600), whatever the umask. What is there already
// and belongs to this user loses the group's and others' rights; what belongs
// to someone else, or is no folder or regular file, is left as it is.
#include <filesystem>
#include <system_error>

namespace velnor::platform {

// Creates the missing parents the ordinary way and `folder` itself as 0700.
// Errors are the system's: ENOTDIR for a file in the way.
std::error_code make_private_folder(const std::filesystem::path& folder);

// `file` created empty as 0600 when it is missing. Nothing is reported: the
// caller's own open says what is wrong (a folder there, no rights).
void make_private_file(const std::filesystem::path& file);

// Group and other rights taken from an open regular file or folder of ours.
void tighten_to_owner(int fd);

}  // namespace velnor::platform
