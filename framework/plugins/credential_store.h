#pragma once
// Secrets of the page in the desktop's credential storage (the Secret
// Service: GNOME Keyring, KWallet), one secret per name under a schema of our
// own. Calls block on D-Bus; run them off the main thread. There is no
// fall-back: without a secret service every call fails.
#include <expected>
#include <optional>
#include <string>

namespace velnor::fw::plugins {

inline constexpr const char* credential_schema_name = "com.velnor.drive.Credential";

std::expected<std::optional<std::string>, std::string> read_credential(const std::string& name);
std::expected<void, std::string> write_credential(const std::string& name, const std::string& secret);
// Deleting a name that holds nothing is no error.
std::expected<void, std::string> delete_credential(const std::string& name);

}  // namespace velnor::fw::plugins
