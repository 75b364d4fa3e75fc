/*
 * Reads, writes and deletes named secrets through libsecret, falling back to a process-wide
 * in-memory map when the storage cannot take a write. Every public call consults or updates that
 * map: reads answer from it before asking the storage, a successful storage write drops the held
 * copy, and a delete clears both. A storage write that fails because the default collection is
 * locked triggers one unlock request and one retry.
 */
#include "framework/plugins/credential_store.h"

#include <string.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "framework/app/gobject_ptr.h"

namespace velnor::fw::plugins {

namespace {

const SecretSchema* schema() {
    // One string attribute, "name", identifies a secret; the entry with a null name ends the
    // attribute list.
    static const SecretSchema credential = {credential_schema_name,
                                            SECRET_SCHEMA_NONE,
                                            {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &credential;
}

// The secret's memory is wiped when it is freed.
struct SecretFree { void operator()(gchar* secret) const { secret_password_free(secret); } };
using SecretText = std::unique_ptr<gchar, SecretFree>;
struct SecretValueUnref { void operator()(SecretValue* value) const { if (value) secret_value_unref(value); } };
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
struct ItemListFree { void operator()(GList* list) const { g_list_free_full(list, g_object_unref); } };
using ItemList = std::unique_ptr<GList, ItemListFree>;
struct HashTableUnref { void operator()(GHashTable* table) const { if (table) g_hash_table_unref(table); } };
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

std::string unavailable(const GErrorPtr& error) {
    // A failure without a GError still produces a message, ending in "unknown error".
    return fmt::format("credential storage unavailable: {}", error ? error->message : "unknown error");
}

// Secrets held for this run where no storage took them; wiped when dropped.
class HeldSecrets {
public:
    std::optional<std::string> find(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = held_.find(name);
        if (it == held_.end()) return std::nullopt;
        // Returns a copy, so the caller's string outlives later hold or drop calls.
        return it->second;
    }
    void hold(const std::string& name, const std::string& secret) {
        std::lock_guard lock(mutex_);
        auto& slot = held_[name];
        // The previous value is zeroed before being overwritten; for a new name the slot is empty
        // and nothing is wiped.
        wipe(slot);
        slot = secret;
    }
    bool drop(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = held_.find(name);
        if (it == held_.end()) return false;
        // Zeroed before erase so the bytes are not left behind in freed memory.
        wipe(it->second);
        held_.erase(it);
        return true;
    }

private:
    static void wipe(std::string& secret) { explicit_bzero(secret.data(), secret.size()); }

    std::mutex mutex_;
    std::map<std::string, std::string> held_;
};

HeldSecrets& held() {
    static HeldSecrets secrets;
    return secrets;
}

GObjectPtr<SecretService> connect(GErrorPtr& error) {
    GError* raw = nullptr;
    // Blocks until the D-Bus connection is made; on failure the service is null and error holds
    // the reason.
    GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    error.reset(raw);
    return service;
}

// Asks the default collection to open; a desktop shows its prompt. True when it did.
bool unlock_default_collection() {
    GErrorPtr error;
    auto service = connect(error);
    if (!service) return false;
    GError* raw = nullptr;
    GObjectPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    error.reset(raw);
    if (!collection) return false;
    // Asked whatever the proxy last heard: its idea of the lock can be stale.
    GList* objects = g_list_append(nullptr, collection.get());
    GList* unlocked = nullptr;
    secret_service_unlock_sync(service.get(), objects, nullptr, &unlocked, &raw);
    error.reset(raw);
    g_list_free(objects);
    // Success is judged by the returned list of unlocked objects, not by the call's result; an
    // empty list counts as not opened.
    const bool opened = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    return opened;
}

std::expected<void, std::string> store_in_keyring(const std::string& name, const std::string& secret) {
    const std::string label = fmt::format("Velnor Drive: {}", name);
    GError* raw = nullptr;
    bool stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                             &raw, "name", name.c_str(), nullptr);
    GErrorPtr error(raw);
    if (stored && !error) return {};
    // Only a locked-collection error earns a retry, and only once, after the unlock succeeded; any
    // other failure goes straight to the error.
    if (error && g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED) && unlock_default_collection()) {
        stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                            &raw, "name", name.c_str(), nullptr);
        error.reset(raw);
        if (stored && !error) return {};
    }
    return std::unexpected(unavailable(error));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_credential(const std::string& name) {
    // A secret held for this run shadows whatever the storage holds under the same name.
    if (auto secret = held().find(name)) return secret;
    GErrorPtr error;
    auto service = connect(error);
    if (!service) return std::unexpected(unavailable(error));
    Attributes attributes(secret_attributes_build(schema(), "name", name.c_str(), nullptr));
    GError* raw = nullptr;
    // Locked items are asked to open (the desktop's prompt) and then read.
    ItemList items(secret_service_search_sync(
        service.get(), schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw));
    error.reset(raw);
    if (error) return std::unexpected(unavailable(error));
    bool locked = false;
    for (GList* at = items.get(); at; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValuePtr value(secret_item_get_secret(item));
        // An item whose secret could not be loaded, or that has no text form, is skipped in favour
        // of the next match.
        if (!value) continue;
        const gchar* text = secret_value_get_text(value.get());
        if (text) return std::optional<std::string>(text);
    }
    // A stored sign-in that cannot be read is no absent one: the user is told.
    if (locked) return std::unexpected(std::string(credential_locked));
    // No match at all gives an empty optional, which the caller reports as no secret.
    return std::optional<std::string>();
}

Kept write_credential(const std::string& name, const std::string& secret) {
    if (store_in_keyring(name, secret)) {
        // Dropping the held copy keeps a stale in-memory value from answering later reads ahead of
        // the stored one.
        held().drop(name);
        return Kept::in_storage;
    }
    held().hold(name, secret);
    return Kept::for_this_run;
}

std::expected<void, std::string> delete_credential(const std::string& name) {
    const bool was_held = held().drop(name);
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "name", name.c_str(), nullptr);
    GErrorPtr error(raw);
    // A storage error is ignored when the name was held in memory, since the secret is already
    // gone from this process.
    if (error && !was_held) return std::unexpected(unavailable(error));
    return {};
}

}  // namespace velnor::fw::plugins
