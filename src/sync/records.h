#pragma once
// The service's listing and detail records as the engine reads them.
//
// The reader is strict about what a record declares and lenient about the
// rest: a declared key must have its JSON type, required keys must be there,
// a declared key may not repeat; undeclared keys are skipped with their
// values. A record comes as an object or as an array of its values in field
// order. Only JSON white space may surround the body (no byte-order mark, no
// second value), and kept values nest at most 127 levels. The first fault
// ends the read and nothing of the body is returned; the error text is the
// reader's own description with its line and column. A NUL byte ends nothing:
// what follows it is read, so `{"files":[]}\0junk` fails for its trailing bytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velnor::sync {

struct ApiFile {
    std::string uid;
    std::string name;
    std::string type;  // exactly "folder" marks a folder; anything else is a file
    std::optional<std::string> mimeType;
    std::string size;  // never interpreted
    std::int32_t version = 0;
    std::string updatedAt;  // compared as text
    std::optional<nlohmann::json> _count;

    bool is_folder() const { return type == "folder"; }
    bool operator==(const ApiFile&) const = default;
};

struct ApiList {
    std::vector<ApiFile> files;
    bool operator==(const ApiList&) const = default;
};

struct ApiFileDetail {
    std::string uid;
    std::string name;
    std::string type;
    std::optional<std::string> downloadUrl;
    std::int32_t version = 0;
    std::string updatedAt;
    std::string size;
    bool operator==(const ApiFileDetail&) const = default;
};

std::expected<ApiList, std::string> parse_api_list(std::string_view body);
std::expected<ApiFileDetail, std::string> parse_api_file_detail(std::string_view body);

// The uid of a folder-creation or upload answer, which may be any JSON value:
// the string member `uid` of an object (the last one when it repeats), ""
// when there is none or it is no string. Only a body that is no JSON text fails.
std::expected<std::string, std::string> parse_created_uid(std::string_view body);

// The same answer's `uid` with, when it carries them, the entry's `version`
// (an integer within 32 bits) and `updatedAt` (a string), as a listing shows them.
struct CreatedEntry {
    std::string uid;
    std::optional<std::int32_t> version;
    std::optional<std::string> updated_at;
    bool operator==(const CreatedEntry&) const = default;
};
std::expected<CreatedEntry, std::string> parse_created_entry(std::string_view body);

}  // namespace velnor::sync
