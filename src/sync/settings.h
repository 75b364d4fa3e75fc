#pragma once
// The settings record that the page hands to `sync_start`, and its decoding.
// - `decode_settings_arg`: the invocation's arguments → the record, or the
//   whole invalid-argument text the dispatch rejects with:
//   "invalid args `settings` for command `sync_start`: {decoding message}".
// - `read_sync_settings_object` / `read_sync_settings_array`: the value
//   → the record, or the bare decoding message.
// Texts are kept exactly as received; empty ones are judged by `sync_start`.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velnor::sync {

struct SyncSettings {
    bool enabled = false;
    std::string folder;
    std::string api_base;
    std::string token;

    bool operator==(const SyncSettings&) const = default;
};

// How the invocation carried its arguments.
enum class ArgsBody { json, bytes };

std::expected<SyncSettings, std::string> decode_settings_arg(const nlohmann::json& args,
                                                             ArgsBody body = ArgsBody::json);
std::expected<SyncSettings, std::string> read_sync_settings_object(const nlohmann::json& object);
std::expected<SyncSettings, std::string> read_sync_settings_array(const nlohmann::json& array);
std::string_view describe_sync_settings();

}  // namespace velnor::sync
