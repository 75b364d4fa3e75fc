// The strict record reader, fed bodies as the service (or a broken one) sends them.
#include "src/sync/records.h"

#include <gtest/gtest.h>

namespace velnor::sync {
namespace {

// One complete, valid listing entry with `extra` spliced in before its end.
std::string entry(std::string_view extra = "", std::string_view size = R"("12")",
                  std::string_view version = "3") {
    // With the defaults the entry carries size as the string "12" and version as the bare number
    // 3, the only forms the reader accepts, so a case changes one of them by passing its raw JSON
    // text; extra must begin with a comma to keep the object well formed.
    return R"({"uid":"u1","name":"a.txt","type":"file","mimeType":"text/plain","size":)" + std::string(size) +
           R"(,"version":)" + std::string(version) + R"(,"updatedAt":"2026-01-02T03:04:05Z")" +
           std::string(extra) + "}";
}

// Wraps already-joined entries in the object form of a listing, so listing("") gives {"files":[]}.
std::string listing(std::string_view entries) { return R"({"files":[)" + std::string(entries) + "]}"; }

// Gives balanced empty arrays, e.g. nested_arrays(3) is "[[[]]]", used to probe how deep the
// reader lets a value nest.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One body and whether parse_api_list must accept it; what is both the printed label and, through
// the name generator below, the test name.
struct ListCase {
    const char* what;
    std::string body;
    bool accepted;
};

class ListingBodies : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListingBodies, Verdict) {
    const auto& c = GetParam();
    auto read = parse_api_list(c.body);
    // On a mismatch the message shows the label, the raw body, and either "accepted" or the
    // reader's own refusal text.
    EXPECT_EQ(read.has_value(), c.accepted) << c.what << "\n" << c.body << "\n"
                                            << (read ? "accepted" : read.error());
    if (!read) {
        // Every refusal, whatever its cause, must say where it happened, so an error path that
        // loses the position fails here.
        EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
}

// An entry in array form, with values in the field order uid, name, type, mimeType, size, version,
// updatedAt, as the second record in ReadsEveryFieldOfBothForms shows; the optional eighth value,
// _count, is left off.
const std::string array_entry_7 = R"(["u","n","file",null,"1",2,"t"])";

// The verdicts pin the reader's rules. Size is accepted only as a string, and version only as an
// integer literal within 32-bit signed range, so -2147483648 passes and 2147483648 does not. A
// declared key given twice is refused, even with the same value or with one spelling escaped,
// while undeclared keys are skipped however often they appear. Nesting counts from the outer
// array: three array levels plus 124 put the innermost _count array at level 127, which is
// accepted, and 125 make it 128, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Records, ListingBodies,
    ::testing::Values(
        ListCase{"plain entry", listing(entry()), true},
        ListCase{"size as a number", listing(entry("", "1024")), false},
        ListCase{"version as a string", listing(entry("", R"("12")", R"("3")")), false},
        ListCase{"version 3.0", listing(entry("", R"("12")", "3.0")), false},
        ListCase{"version 1e2", listing(entry("", R"("12")", "1e2")), false},
        ListCase{"version 2147483648", listing(entry("", R"("12")", "2147483648")), false},
        ListCase{"version -2147483649", listing(entry("", R"("12")", "-2147483649")), false},
        ListCase{"version -2147483648", listing(entry("", R"("12")", "-2147483648")), true},
        ListCase{"version null", listing(entry("", R"("12")", "null")), false},
        ListCase{"undeclared keys skipped", listing(entry(R"(,"isFavorite":true,"shareUrl":{"a":[1,{"b":null}]})")),
                 true},
        ListCase{"undeclared key twice", listing(entry(R"(,"x":1,"x":[2])")), true},
        ListCase{"uid twice, same value", listing(entry(R"(,"uid":"u1")")), false},
        ListCase{"key written with an escape",
                 listing(R"({"u\u0069d":"u","name":"n","type":"file","size":"1","version":1,"updatedAt":"t"})"), true},
        ListCase{"key escaped and plain, twice", listing(entry(R"(,"\u0075id":"u2")")), false},
        ListCase{"UID in capitals only",
                 listing(R"({"UID":"u","name":"n","type":"file","size":"1","version":1,"updatedAt":"t"})"), false},
        ListCase{"missing updatedAt", listing(R"({"uid":"u","name":"n","type":"file","size":"1","version":1})"),
                 false},
        ListCase{"mimeType missing and _count null",
                 listing(R"({"uid":"u","name":"n","type":"file","size":"1","version":1,"updatedAt":"t","_count":null})"),
                 true},
        ListCase{"mimeType a number", listing(R"({"uid":"u","name":"n","type":"file","mimeType":5,"size":"1",)"
                                              R"("version":1,"updatedAt":"t"})"),
                 false},
        ListCase{"_count an object", listing(entry(R"(,"_count":{"children":2})")), true},
        ListCase{"_count an array", listing(entry(R"(,"_count":[1,[2]])")), true},
        ListCase{"_count twice", listing(entry(R"(,"_count":1,"_count":1)")), false},
        ListCase{"empty files", R"({"files":[]})", true},
        ListCase{"empty object", "{}", false},
        ListCase{"files null", R"({"files":null})", false},
        ListCase{"files an object", R"({"files":{}})", false},
        ListCase{"files twice", R"({"files":[],"files":[]})", false},
        ListCase{"array form: one empty array", "[[]]", true},
        ListCase{"array form: empty", "[]", false},
        ListCase{"array form: empty array and a number", "[[],1]", false},
        ListCase{"entry as 7 values", "[[" + array_entry_7 + "]]", true},
        ListCase{"entry as 8 values", R"([[["u","n","file","m","1",2,"t",{"c":1}]]])", true},
        ListCase{"entry as 6 values", R"({"files":[["u","n","file",null,"1",2]]})", false},
        ListCase{"entry as 9 values", R"({"files":[["u","n","file",null,"1",2,"t",null,0]]})", false},
        ListCase{"entry as a number", R"({"files":[1]})", false},
        ListCase{"entry null", R"({"files":[null]})", false},
        ListCase{"top level a string", R"("files")", false},
        ListCase{"top level null", "null", false},
        ListCase{"white space around", " \t\r\n" + listing(entry()) + "\n  ", true},
        ListCase{"second value after", listing(entry()) + " {}", false},
        ListCase{"comma after", listing(entry()) + ",", false},
        ListCase{"byte-order mark", "\xEF\xBB\xBF" + listing(entry()), false},
        ListCase{"invalid UTF-8 in a name",
                 listing(R"({"uid":"u","name":")" "\xC3\x28" R"(","type":"file","size":"1","version":1,"updatedAt":"t"})"),
                 false},
        ListCase{"invalid UTF-8 in a skipped value", listing(entry(R"(,"x":")" "\xFF" R"(")")), false},
        ListCase{"invalid escape", listing(R"({"uid":"\q","name":"n","type":"file","size":"1","version":1,"updatedAt":"t"})"),
                 false},
        ListCase{"lone surrogate escape",
                 listing(R"({"uid":"\ud800","name":"n","type":"file","size":"1","version":1,"updatedAt":"t"})"), false},
        ListCase{"not JSON", "<html>oops</html>", false},
        ListCase{"empty body", "", false},
        ListCase{"truncated", listing(entry()).substr(0, 30), false},
        ListCase{"_count nesting to level 127", "[[[\"u\",\"n\",\"f\",null,\"1\",1,\"t\"," + nested_arrays(124) + "]]]",
                 true},
        ListCase{"_count nesting to level 128", "[[[\"u\",\"n\",\"f\",null,\"1\",1,\"t\"," + nested_arrays(125) + "]]]",
                 false},
        ListCase{"skipped value nested 1000 deep", listing(entry(",\"deep\":" + nested_arrays(1000))), true},
        // A NUL is a byte like any other: nothing after it is dropped.
        ListCase{"NUL then junk after the body", listing(entry()) + std::string("\0junk", 5), false},
        ListCase{"NUL as the last byte", listing(entry()) + std::string(1, '\0'), false},
        ListCase{"NUL then white space", listing(entry()) + std::string("\0 \n", 3), false},
        ListCase{"NUL inside the record", std::string("{\"files\":\0[]}", 13), false},
        ListCase{"raw NUL inside a name",
                 listing(R"({"uid":"u","name":"a)" + std::string(1, '\0') +
                         R"(b","type":"file","size":"1","version":1,"updatedAt":"t"})"),
                 false},
        ListCase{"escaped NUL inside a name",
                 listing(R"({"uid":"u","name":"a\u0000b","type":"file","size":"1","version":1,"updatedAt":"t"})"),
                 true},
        // Any well-formed value may stand in a skipped member, numbers beyond a double's range too.
        ListCase{"skipped 1e400", listing(entry(R"(,"x":1e400)")), true},
        ListCase{"skipped -1e400 inside an array", listing(entry(R"(,"x":[0,-1e400,{"y":1E+999}])")), true},
        ListCase{"skipped integer of 30 digits", listing(entry(R"(,"x":123456789012345678901234567890)")), true},
        ListCase{"version 1e400", listing(entry("", R"("12")", "1e400")), false},
        ListCase{"size 1e400", listing(entry("", "1e400")), false},
        // A kept value is kept as written, which a double cannot do for this one.
        ListCase{"_count 1e400", listing(entry(R"(,"_count":1e400)")), false}),
    [](const auto& info) {
        // gtest test names may hold only letters, digits and underscores, so every other character
        // becomes '_', e.g. "version 3.0" becomes "version_3_0". Labels must therefore stay
        // distinct after this mapping, since gtest refuses duplicate names.
        std::string name;
        for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(Records, ReadsEveryFieldOfBothForms) {
    // Both forms mixed in one files array: first an object whose keys are out of order and whose
    // strings hold escapes, then the array form.
    auto list = parse_api_list(
        R"({"files":[{"updatedAt":"t\u00e9","version":-7,"size":"0","_count":{"children":[1]},"type":"Folder",)"
        R"("name":"a\"b","uid":"x","mimeType":null},)" +
        array_entry_7 + "]}");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->files.size(), 2u);
    const ApiFile& first = list->files[0];
    EXPECT_EQ(first.uid, "x");
    EXPECT_EQ(first.name, "a\"b");
    EXPECT_EQ(first.type, "Folder");
    EXPECT_FALSE(first.is_folder());  // only the exact lower-case word marks a folder
    // An explicit null for mimeType reads as an empty optional, the same as leaving the key out.
    EXPECT_FALSE(first.mimeType);
    EXPECT_EQ(first.size, "0");
    EXPECT_EQ(first.version, -7);
    EXPECT_EQ(first.updatedAt, "t\xC3\xA9");
    // _count is kept as a JSON value and compared structurally, so its inner shape survives as
    // sent.
    EXPECT_EQ(first._count, nlohmann::json::parse(R"({"children":[1]})"));
    // Leaving the eighth positional value off yields std::nullopt for _count.
    EXPECT_EQ(list->files[1], (ApiFile{"u", "n", "file", std::nullopt, "1", 2, "t", std::nullopt}));
}

// The detail record has the listing's fields plus an optional downloadUrl. In array form it takes
// exactly seven values in the order uid, name, type, downloadUrl, version, updatedAt, size, so six
// or eight values are refused, and size must again be a string.
TEST(Records, DetailBodies) {
    const std::string fields = R"("uid":"u","name":"n","type":"file","version":1,"updatedAt":"t","size":"9")";
    struct Case {
        std::string body;
        bool accepted;
        std::optional<std::string> download_url;
    } cases[] = {
        {"{" + fields + R"(,"downloadUrl":"http://h/c?s=1"})", true, "http://h/c?s=1"},
        {"{" + fields + R"(,"downloadUrl":null})", true, std::nullopt},
        {"{" + fields + "}", true, std::nullopt},
        {"{" + fields + R"(,"downloadUrl":1})", false, std::nullopt},
        {R"(["u","n","file","http://h/c",1,"t","9"])", true, "http://h/c"},
        {R"(["u","n","file","http://h/c",1,"t"])", false, std::nullopt},
        {R"(["u","n","file","http://h/c",1,"t","9",null])", false, std::nullopt},
        {R"({"uid":"u","name":"n","type":"file","version":1,"updatedAt":"t","size":9})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto detail = parse_api_file_detail(c.body);
        // ASSERT stops at the first wrong verdict, so a refused body is never dereferenced below.
        ASSERT_EQ(detail.has_value(), c.accepted) << c.body;
        if (detail) {
            EXPECT_EQ(detail->downloadUrl, c.download_url) << c.body;
        }
    }
}

// A NUL after a complete body is judged like any other trailing byte: the refusal text matches the
// one for a letter in its place, and the detail reader behaves the same way.
TEST(Records, NulAfterTheBodyIsTrailingBytes) {
    const std::string body = R"({"files":[]})";
    // The explicit length keeps the bytes after the NUL, which the constructor taking only a const
    // char* would drop.
    auto after_nul = parse_api_list(body + std::string("\0junk", 5));
    auto after_letter = parse_api_list(body + "xjunk");
    ASSERT_FALSE(after_nul);
    ASSERT_FALSE(after_letter);
    EXPECT_EQ(after_nul.error(), after_letter.error());
    EXPECT_TRUE(after_nul.error().starts_with("trailing characters")) << after_nul.error();

    // The detail body alone is accepted first, so the refusal below can only come from the three
    // bytes appended after it.
    const std::string detail = R"({"uid":"u","name":"n","type":"file","version":1,"updatedAt":"t","size":"9"})";
    ASSERT_TRUE(parse_api_file_detail(detail));
    auto detail_nul = parse_api_file_detail(detail + std::string("\0{}", 3));
    ASSERT_FALSE(detail_nul);
    EXPECT_TRUE(detail_nul.error().starts_with("trailing characters")) << detail_nul.error();
}

TEST(Records, UidOfACreationAnswer) {
    struct Case {
        std::string body;
        // For a refused case only the missing value matters; the bool inside is never read.
        std::expected<std::string, bool> uid;  // unexpected: the body is refused
    } cases[] = {
        {R"({"uid":"abc"})", "abc"},
        {R"( {"name":"n","uid":"abc","parentId":null} )", "abc"},
        {R"({"uid":7})", ""},
        {R"({"uid":null})", ""},
        {R"({"uid":{"uid":"inner"}})", ""},
        {R"({"uid":"a","uid":"b"})", "b"},
        {R"({"uid":"a","uid":false})", ""},
        {R"({"x":{"uid":"inner"}})", ""},
        {R"({"x":[{"uid":"inner"}],"uid":"outer"})", "outer"},
        {R"([{"uid":"inner"}])", ""},
        {"[]", ""},
        {"null", ""},
        {R"("uid")", ""},
        {R"({"uid":"a\u0000b"})", std::string("a\0b", 3)},
        {R"({"uid":"abc","size":1e400})", "abc"},
        {R"({"uid":"abc"})" + std::string("\0junk", 5), std::unexpected(true)},
        {R"({"uid":"abc"})" + std::string(1, '\0'), std::unexpected(true)},
        {R"({"uid":"abc"} {})", std::unexpected(true)},
        {R"({"uid":"abc")", std::unexpected(true)},
        {"", std::unexpected(true)},
        {"<html>", std::unexpected(true)},
    };
    // Any well-formed JSON body yields a value, namely the string under the last top-level "uid"
    // key. That value is an empty string when the last uid is not a string, when uid appears only
    // inside nested values, or when the top level is not an object. Only bodies that fail to
    // parse, or that carry bytes after the value, are refused.
    for (const auto& c : cases) {
        auto uid = parse_created_uid(c.body);
        ASSERT_EQ(uid.has_value(), c.uid.has_value()) << c.body << ": " << (uid ? *uid : uid.error());
        if (uid) {
            EXPECT_EQ(*uid, *c.uid) << c.body;
        }
    }
}

TEST(Records, FaultDescriptionsNameTheRecordAndThePlace) {
    auto short_entry = parse_api_list("{\"files\":\n[[\"u\",\"n\",\"file\",null,\"1\",2]]}");
    ASSERT_FALSE(short_entry);
    EXPECT_NE(short_entry.error().find("struct ApiFile with 8 elements"), std::string::npos) << short_entry.error();
    EXPECT_NE(short_entry.error().find("line 2"), std::string::npos) << short_entry.error();

    // Two values, where the array form of a listing takes only its files array.
    auto long_list = parse_api_list("[[],[]]");
    ASSERT_FALSE(long_list);
    EXPECT_NE(long_list.error().find("struct ApiList with 1 element"), std::string::npos) << long_list.error();

    auto long_detail = parse_api_file_detail(R"(["u","n","f",null,1,"t","9",0])");
    ASSERT_FALSE(long_detail);
    // The detail array allows seven values, so an eighth is refused with that count named.
    EXPECT_NE(long_detail.error().find("struct ApiFileDetail with 7 elements"), std::string::npos);

    // In object form the refusal names the absent key.
    auto missing = parse_api_list("{}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `files`"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velnor::sync
