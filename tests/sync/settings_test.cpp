/*
 * Tests decode_settings_arg, which turns the JSON arguments of a sync_start invocation into a
 * SyncSettings taken from their `settings` key, either as an object with the keys enabled, folder,
 * api_base and token, or as an array of those four values in that order. Each refusal is the
 * decoder's own message behind kPrefix, and the cases pin which fault is reported when several are
 * present. In objects, the type of every present key is judged, in sorted key order, before any
 * missing field is named. In arrays, element types are judged before the length. The reader
 * functions give the same messages without the prefix.
 */
#include "src/sync/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::sync {
namespace {

using nlohmann::json;

// Every refusal from decode_settings_arg starts with this text. The readers tested at the end
// return the message without it.
constexpr const char* kPrefix = "invalid args `settings` for command `sync_start`: ";

// One refusal case: the arguments to parse and the message expected after kPrefix.
struct RefusalCase {
    const char* name;
    const char* args;  // the invocation's arguments as JSON text
    // Held as std::string so that kPrefix + message builds the full expected text.
    std::string message;
};

// Only a value under the exact key settings counts. Other keys, other spellings and other cases of
// a key are ignored, so a field under such a key is reported missing.
TEST(DecodeSettingsArg, RefusesWithTheDecodersMessage) {
    const RefusalCase cases[] = {
        {"no settings key", R"({"other": 1})", "command sync_start missing required key settings"},
        {"settings null", R"({"settings": null})", "invalid type: null, expected struct SyncSettings"},
        {"settings boolean", R"({"settings": true})", "invalid type: boolean, expected struct SyncSettings"},
        {"settings number", R"({"settings": 3})", "invalid type: number, expected struct SyncSettings"},
        {"settings string", R"({"settings": "C:/x"})", "invalid type: string, expected struct SyncSettings"},
        {"enabled null", R"({"settings": {"enabled": null, "folder": "f", "api_base": "a", "token": "t"}})",
         "invalid type: null, expected a boolean"},
        {"enabled text", R"({"settings": {"enabled": "yes", "folder": "f", "api_base": "a", "token": "t"}})",
         "invalid type: string, expected a boolean"},
        {"folder number", R"({"settings": {"enabled": true, "folder": 1, "api_base": "a", "token": "t"}})",
         "invalid type: number, expected a string"},
        {"token null", R"({"settings": {"enabled": true, "folder": "f", "api_base": "a", "token": null}})",
         "invalid type: null, expected a string"},
        // api_base sorts before enabled, folder and token.
        {"api_base judged first",
         R"({"settings": {"token": null, "folder": 2, "enabled": "x", "api_base": 5}})",
         "invalid type: number, expected a string"},
        {"enabled judged before folder", R"({"settings": {"folder": 2, "enabled": "x"}})",
         "invalid type: string, expected a boolean"},
        {"type error before missing field", R"({"settings": {"token": 1}})", "invalid type: number, expected a string"},
        {"origin under another key", R"({"settings": {"enabled": true, "folder": "f", "apiBase": "a", "token": "t"}})",
         "missing field `api_base`"},
        {"folder and token absent", R"({"settings": {"enabled": true, "api_base": "a"}})", "missing field `folder`"},
        {"empty object", R"({"settings": {}})", "missing field `enabled`"},
        {"keys are case sensitive", R"({"settings": {"Enabled": true, "folder": "f", "api_base": "a", "token": "t"}})",
         "missing field `enabled`"},
        {"token absent", R"({"settings": {"enabled": true, "folder": "f", "api_base": "a"}})", "missing field `token`"},
        {"empty array", R"({"settings": []})", "invalid length 0, expected struct SyncSettings with 4 elements"},
        {"two elements", R"({"settings": [true, "f"]})", "invalid length 2, expected struct SyncSettings with 4 elements"},
        {"three elements", R"({"settings": [true, "f", "a"]})",
         "invalid length 3, expected struct SyncSettings with 4 elements"},
        {"five elements", R"({"settings": [true, "f", "a", "t", 0]})",
         "invalid length 5, expected fewer elements in array"},
        {"first element not boolean", R"({"settings": ["true", "f", "a", "t"]})",
         "invalid type: string, expected a boolean"},
        {"element type before length", R"({"settings": [true, 1, "a", "t", 5, 6]})",
         "invalid type: number, expected a string"},
        {"element type before short length", R"({"settings": [true, "f", null]})",
         "invalid type: null, expected a string"},
    };
    // SCOPED_TRACE labels any failure with the case name, so one failing case neither hides nor is
    // mistaken for another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_settings_arg(json::parse(c.args));
        // ASSERT stops this case before error() is read from a result that might hold a value.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), kPrefix + c.message);
    }
}

// With ArgsBody::bytes the JSON value passed alongside is not examined: a bytes payload is refused
// before any key is looked up.
TEST(DecodeSettingsArg, RefusesARawBytesBody) {
    auto decoded = decode_settings_arg(json(), ArgsBody::bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), std::string(kPrefix) +
                                   "command sync_start expected a value for key settings but the IPC call used a "
                                   "bytes payload");
}

// One accepted case: the arguments as JSON text and the SyncSettings they must decode to.
struct AcceptCase {
    const char* name;
    const char* args;
    // Written in field order enabled, folder, api_base, token, which is also the order an array
    // form must use.
    SyncSettings expected;
};

// Texts come back untouched: spaces, letter case and empty strings are kept. Keys other than the
// four are ignored. When the parser keeps only the last of two duplicate keys, an earlier bad
// value under that key is never judged.
TEST(DecodeSettingsArg, AcceptsBothFormsAndKeepsTextsAsSent) {
    const AcceptCase cases[] = {
        {"object with further keys",
         R"({"settings": {"enabled": true, "folder": "/home/a/Velnor Drive", "api_base": "https://x.example",
             "token": "tok", "apiBase": 1, "Folder": null}, "extra": 0})",
         {true, "/home/a/Velnor Drive", "https://x.example", "tok"}},
        {"enabled false, empty texts kept", R"({"settings": {"enabled": false, "folder": "", "api_base": "", "token": ""}})",
         {false, "", "", ""}},
        {"untrimmed texts", R"({"settings": {"enabled": true, "folder": " rel/dir/ ", "api_base": "HTTP://A/", "token": " t "}})",
         {true, " rel/dir/ ", "HTTP://A/", " t "}},
        {"array of four", R"({"settings": [true, "f", "a", "t"]})", {true, "f", "a", "t"}},
        {"duplicate key keeps the last", R"({"settings": {"enabled": true, "folder": 1, "folder": "g", "api_base": "a", "token": "t"}})",
         {true, "g", "a", "t"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_settings_arg(json::parse(c.args));
        // On an unexpected refusal the decoder's message is printed with the failure.
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, c.expected);
    }
}

// The object and array readers report bare messages, and describe_sync_settings gives the "struct
// SyncSettings" wording used in the type and length messages.
TEST(SyncSettingsReaders, GiveTheBareMessage) {
    EXPECT_EQ(read_sync_settings_object(json::object()).error(), "missing field `enabled`");
    EXPECT_EQ(read_sync_settings_array(json::array({false})).error(),
              "invalid length 1, expected struct SyncSettings with 4 elements");
    EXPECT_EQ(describe_sync_settings(), "struct SyncSettings");
}

}  // namespace
}  // namespace velnor::sync
