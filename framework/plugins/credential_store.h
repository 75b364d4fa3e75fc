#pragma once
// Secrets of the page in the desktop's credential storage (the Secret
// Service: GNOME Keyring, KWallet), one secret per name under a schema of our
// own. Calls block on D-Bus (and on the desktop's unlock prompt); run them off
// the main thread.
//
// A locked storage is asked to unlock, which a desktop answers with its
// prompt. Where no storage can be had (none on the bus, still locked, a write
// refused), a written secret is held in this process's memory for this run
// only, never in a file; reads and deletes of that name then answer from
// memory first.
#include <expected>
#include <optional>
#include <string>

namespace velnor::fw::plugins {

inline constexpr const char* credential_schema_name = "com.velnor.drive.Credential";
// The storage holds the name but stayed locked.
inline constexpr const char* credential_locked = "credential storage locked";

enum class Kept { in_storage, for_this_run };

// Errors: credential_locked; "credential storage unavailable: {}".
std::expected<std::optional<std::string>, std::string> read_credential(const std::string& name);
Kept write_credential(const std::string& name, const std::string& secret);
// Deleting a name that holds nothing is no error; neither is a storage out of
// reach when the secret was held in memory only.
std::expected<void, std::string> delete_credential(const std::string& name);

}  // namespace velnor::fw::plugins
