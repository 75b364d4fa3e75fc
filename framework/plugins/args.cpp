/*
 * Pulls typed values out of a plugin request's argument object. Each reader looks the key up and
 * treats a present null exactly like an absent key, then takes the value, falls back or rejects a
 * wrong type. Errors come back as text built by invalid_argument, so every failure names the
 * command and key; the *_member readers work on any object and leave that wrapping to the caller.
 */
#include "framework/plugins/args.h"

#include <fmt/format.h>

namespace velnor::fw::plugins {

std::string invalid_argument(std::string_view command, std::string_view arg, std::string_view why) {
    // With command "get", arg "name" and why "missing required key name", the text reads: invalid
    // args `name` for command `get`: missing required key name.
    return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, why);
}

std::expected<std::string, std::string> string_arg(const InvokeRequest& request, std::string_view arg) {
    auto it = request.args.find(arg);
    // Required: a missing key and an explicit null are both refused with the same message.
    if (it == request.args.end() || it->is_null())
        return std::unexpected(invalid_argument(request.command, arg, fmt::format("missing required key {}", arg)));
    if (!it->is_string()) return std::unexpected(invalid_argument(request.command, arg, "expected a string"));
    return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string_arg(const InvokeRequest& request,
                                                                           std::string_view arg) {
    auto it = request.args.find(arg);
    // An empty optional, not an error, so callers can tell "not given" apart from an empty string.
    if (it == request.args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(invalid_argument(request.command, arg, "expected a string"));
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::int64_t, std::string> integer_arg(const InvokeRequest& request, std::string_view arg) {
    auto it = request.args.find(arg);
    if (it == request.args.end() || it->is_null())
        return std::unexpected(invalid_argument(request.command, arg, fmt::format("missing required key {}", arg)));
    if (!it->is_number_integer()) return std::unexpected(invalid_argument(request.command, arg, "expected an integer"));
    return it->get<std::int64_t>();
}

std::expected<std::string, std::string> string_arg(const InvokeRequest& request, std::string_view arg,
                                                   std::string fallback) {
    auto it = request.args.find(arg);
    // Unlike the required form, only a present value of the wrong type is an error here.
    if (it == request.args.end() || it->is_null()) return fallback;
    if (!it->is_string()) return std::unexpected(invalid_argument(request.command, arg, "expected a string"));
    return it->get<std::string>();
}

std::expected<std::int64_t, std::string> integer_arg(const InvokeRequest& request, std::string_view arg,
                                                     std::int64_t fallback) {
    auto it = request.args.find(arg);
    if (it == request.args.end() || it->is_null()) return fallback;
    if (!it->is_number_integer()) return std::unexpected(invalid_argument(request.command, arg, "expected an integer"));
    return it->get<std::int64_t>();
}

bool bool_arg(const InvokeRequest& request, std::string_view arg, bool fallback) {
    auto it = request.args.find(arg);
    // Lenient: any value that is not a boolean, including null, a string or a number, silently
    // yields the fallback; boolean_arg is the strict variant.
    return it != request.args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::expected<bool, std::string> boolean_arg(const InvokeRequest& request, std::string_view arg, bool fallback) {
    auto it = request.args.find(arg);
    if (it == request.args.end() || it->is_null()) return fallback;
    // Here a present non-boolean such as the string "true" is refused rather than replaced by the
    // fallback.
    if (!it->is_boolean()) return std::unexpected(invalid_argument(request.command, arg, "expected a boolean"));
    return it->get<bool>();
}

std::expected<Json, std::string> object_arg(const InvokeRequest& request, std::string_view arg) {
    auto it = request.args.find(arg);
    // Missing and null give an empty object, so callers can look members up without a separate
    // presence check; a present object is returned as a copy.
    if (it == request.args.end() || it->is_null()) return Json::object();
    if (!it->is_object()) return std::unexpected(invalid_argument(request.command, arg, "expected an object"));
    return *it;
}

std::expected<Json, std::string> array_arg(const InvokeRequest& request, std::string_view arg) {
    auto it = request.args.find(arg);
    // Same contract as object_arg, with an empty array as the default.
    if (it == request.args.end() || it->is_null()) return Json::array();
    if (!it->is_array()) return std::unexpected(invalid_argument(request.command, arg, "expected an array"));
    return *it;
}

std::expected<std::vector<std::string>, std::string> strings_arg(const InvokeRequest& request, std::string_view arg) {
    auto it = request.args.find(arg);
    std::vector<std::string> out;
    if (it == request.args.end() || it->is_null()) return out;
    if (!it->is_array()) return std::unexpected(invalid_argument(request.command, arg, "expected an array"));
    // One non-string element rejects the whole argument, so no partial list is ever returned; for
    // ["a", 3] the result is the error, not ["a"].
    for (const auto& element : *it) {
        if (!element.is_string())
            return std::unexpected(invalid_argument(request.command, arg, "expected an array of strings"));
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::expected<std::string, std::string> string_member(const Json& object, std::string_view key, std::string fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    // The error carries only the key, e.g. "`size` expected a string", with no command name; the
    // caller adds that context.
    if (!it->is_string()) return std::unexpected(fmt::format("`{}` expected a string", key));
    return it->get<std::string>();
}

std::expected<std::int64_t, std::string> integer_member(const Json& object, std::string_view key,
                                                        std::int64_t fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_number_integer()) return std::unexpected(fmt::format("`{}` expected an integer", key));
    return it->get<std::int64_t>();
}

}  // namespace velnor::fw::plugins
