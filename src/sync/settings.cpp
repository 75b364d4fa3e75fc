/*
 * Turns the `sync_start` arguments into a SyncSettings record. The `settings` value may be an
 * object with named fields or an array of four values in field order. Every failure becomes one
 * message, which `decode_settings_arg` wraps in the invalid-argument text.
 */
#include "src/sync/settings.h"

#include <array>
#include <fmt/format.h>
#include <optional>

namespace velnor::sync {
namespace {

constexpr std::string_view kCommand = "sync_start";
constexpr std::string_view kArgKey = "settings";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kString = "a string";

// `type_name` gives nlohmann's name for the value, so a number where a flag belongs reads "invalid
// type: number, expected a boolean".
std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found.type_name(), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::expected<bool, std::string> read_boolean(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, kBoolean));
    return value.get<bool>();
}

std::expected<std::string, std::string> read_string(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, kString));
    return value.get<std::string>();
}

}  // namespace

std::string_view describe_sync_settings() { return "struct SyncSettings"; }

std::expected<SyncSettings, std::string> decode_settings_arg(const nlohmann::json& args, ArgsBody body) {
    auto decoded = [&]() -> std::expected<SyncSettings, std::string> {
        // A bytes payload is refused before the arguments are looked at.
        if (body == ArgsBody::bytes) {
            return std::unexpected(fmt::format(
                "command {} expected a value for key {} but the IPC call used a bytes payload", kCommand, kArgKey));
        }
        // Arguments that are not an object get the same missing-key message as an object without
        // the key.
        const auto entry = args.is_object() ? args.find(kArgKey) : args.end();
        if (!args.is_object() || entry == args.end()) {
            return std::unexpected(fmt::format("command {} missing required key {}", kCommand, kArgKey));
        }
        if (entry->is_object()) return read_sync_settings_object(*entry);
        if (entry->is_array()) return read_sync_settings_array(*entry);
        // Any other value, a string for example, gives "invalid type: string, expected struct
        // SyncSettings".
        return std::unexpected(invalid_type(*entry, describe_sync_settings()));
    }();
    if (!decoded) {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: {}", kArgKey, kCommand, decoded.error()));
    }
    return decoded;
}

// Keys other than the four are ignored. Because of the sorted order, a bad `api_base` is reported
// before a bad `enabled`. Missing fields are checked only after every present one has passed, and
// in field order.
std::expected<SyncSettings, std::string> read_sync_settings_object(const nlohmann::json& object) {
    std::optional<bool> enabled;
    std::optional<std::string> folder, api_base, token;

    // nlohmann keeps an object's keys sorted by byte value, and a key given
    // twice keeps its last value, so each field can be met only once.
    for (const auto& [key, value] : object.items()) {
        if (key == "enabled") {
            auto read = read_boolean(value);
            if (!read) return std::unexpected(read.error());
            enabled = *read;
        } else if (key == "folder" || key == "api_base" || key == "token") {
            auto read = read_string(value);
            if (!read) return std::unexpected(read.error());
            (key == "folder" ? folder : key == "api_base" ? api_base : token) = std::move(*read);
        }
    }

    if (!enabled) return std::unexpected(std::string("missing field `enabled`"));
    if (!folder) return std::unexpected(std::string("missing field `folder`"));
    if (!api_base) return std::unexpected(std::string("missing field `api_base`"));
    if (!token) return std::unexpected(std::string("missing field `token`"));
    return SyncSettings{*enabled, std::move(*folder), std::move(*api_base), std::move(*token)};
}

std::expected<SyncSettings, std::string> read_sync_settings_array(const nlohmann::json& array) {
    const std::size_t length = array.size();
    constexpr std::string_view kTooShort = "struct SyncSettings with 4 elements";
    SyncSettings settings;
    // Element i, for i from 1 to 3, goes to texts[i - 1]: folder, then api_base, then token.
    std::array<std::string*, 3> texts{&settings.folder, &settings.api_base, &settings.token};

    // Each element is judged before the length is.
    for (std::size_t i = 0; i < 4; ++i) {
        // [true, "f"] passes elements 0 and 1 and stops here at i = 2 with "invalid length 2,
        // expected struct SyncSettings with 4 elements".
        if (length == i) return std::unexpected(invalid_length(i, kTooShort));
        if (i == 0) {
            auto read = read_boolean(array[0]);
            if (!read) return std::unexpected(read.error());
            settings.enabled = *read;
        } else {
            auto read = read_string(array[i]);
            if (!read) return std::unexpected(read.error());
            *texts[i - 1] = std::move(*read);
        }
    }
    // Four valid elements followed by a fifth of any kind give "invalid length 5, expected fewer
    // elements in array".
    if (length > 4) return std::unexpected(invalid_length(length, "fewer elements in array"));
    return settings;
}

}  // namespace velnor::sync
