#include "framework/plugins/credential_store.h"

#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "framework/plugins/gobject_ref.h"

namespace velnor::fw::plugins {

namespace {

const SecretSchema* schema() {
    static const SecretSchema credential = {credential_schema_name,
                                            SECRET_SCHEMA_NONE,
                                            {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &credential;
}

// The secret's memory is wiped when it is freed.
struct SecretFree { void operator()(gchar* secret) const { secret_password_free(secret); } };
using SecretText = std::unique_ptr<gchar, SecretFree>;

std::string unavailable(const GErrorPtr& error) {
    return fmt::format("credential storage unavailable: {}", error ? error->message : "unknown error");
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_credential(const std::string& name) {
    GError* raw = nullptr;
    SecretText secret(secret_password_lookup_sync(schema(), nullptr, &raw, "name", name.c_str(), nullptr));
    GErrorPtr error(raw);
    if (error) return std::unexpected(unavailable(error));
    if (!secret) return std::optional<std::string>();
    return std::optional<std::string>(secret.get());
}

std::expected<void, std::string> write_credential(const std::string& name, const std::string& secret) {
    GError* raw = nullptr;
    const std::string label = fmt::format("Velnor Drive: {}", name);
    bool stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                             &raw, "name", name.c_str(), nullptr);
    GErrorPtr error(raw);
    if (!stored || error) return std::unexpected(unavailable(error));
    return {};
}

std::expected<void, std::string> delete_credential(const std::string& name) {
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "name", name.c_str(), nullptr);
    GErrorPtr error(raw);
    if (error) return std::unexpected(unavailable(error));
    return {};
}

}  // namespace velnor::fw::plugins
