// The strict record reader: one pass of the JSON reader over the body,
// driven by a small schema per record.
//
// Map: schemas (FieldSchema, RecordSchema) → the reader's frames → the event
// handler (value dispatch, record ends, kept `_count` values, skipping) →
// conversion of the collected values into the record structs → the uid of a
// creation answer.
#include "src/sync/records.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <variant>

#include "base/error.h"
#include "src/sync/json_reader.h"

namespace velnor::sync {
namespace {

using nlohmann::json;

// Limits how many frames may be open at once, and every frame counts, not only kept ones: with 126
// frames open a 127th may still open, but with 127 open the next container fails with "recursion
// limit exceeded".
constexpr std::size_t max_kept_depth = 127;

// text must be a string; optional_text is a string or null and may be missing; int32 is an integer
// that fits 32 bits; any_value is any JSON, kept as read; file_list is an array of ApiFile
// records.
enum class Kind { text, optional_text, int32, any_value, file_list };

// A field's position in its schema's span is its index in the record's collected values, its bit
// in Frame::seen and its place in the array form.
struct FieldSchema {
    std::string_view key;
    Kind kind;
};

// Fields are tracked by bit in a 32-bit mask, so a schema can have at most 32 fields.
struct RecordSchema {
    std::string_view name;
    std::span<const FieldSchema> fields;
    std::size_t min_values;  // of the array form; the object form needs the non-optional fields
};

// to_file reads these by position, so the order here must match it. With min_values 7 the array
// form may leave out only the trailing `_count`. mimeType must still take its place, though it may
// be null.
constexpr std::array<FieldSchema, 8> file_fields{{
    {"uid", Kind::text},
    {"name", Kind::text},
    {"type", Kind::text},
    {"mimeType", Kind::optional_text},
    {"size", Kind::text},
    {"version", Kind::int32},
    {"updatedAt", Kind::text},
    {"_count", Kind::any_value},
}};
// The single field of a listing; its array form is `[[...]]`, a one-element array holding the
// files array.
constexpr std::array<FieldSchema, 1> list_fields{{{"files", Kind::file_list}}};
constexpr std::array<FieldSchema, 7> detail_fields{{
    {"uid", Kind::text},
    {"name", Kind::text},
    {"type", Kind::text},
    {"downloadUrl", Kind::optional_text},
    {"version", Kind::int32},
    {"updatedAt", Kind::text},
    {"size", Kind::text},
}};

// The third value is the fewest values the array form may carry; see the note on file_fields.
constexpr RecordSchema file_schema{"ApiFile", file_fields, 7};
constexpr RecordSchema list_schema{"ApiList", list_fields, 1};
// Here every field must be present in the array form, and downloadUrl may only be null there.
constexpr RecordSchema detail_schema{"ApiFileDetail", detail_fields, 7};

// The kinds close_record does not demand in the object form; a null for them leaves the slot at
// monostate, as if absent.
bool is_optional(Kind kind) { return kind == Kind::optional_text || kind == Kind::any_value; }

using FieldValue = std::variant<std::monostate, std::string, std::int32_t, json, std::vector<ApiFile>>;

// Expects values from a file_schema record that passed close_record. Every text and int32 slot
// then holds its type, so the std::get calls find it, while the optional slots may be monostate.
// The strings and `_count` are moved out of v.
ApiFile to_file(std::vector<FieldValue>& v) {
    ApiFile file;
    file.uid = std::move(std::get<std::string>(v[0]));
    file.name = std::move(std::get<std::string>(v[1]));
    file.type = std::move(std::get<std::string>(v[2]));
    if (auto* text = std::get_if<std::string>(&v[3])) file.mimeType = std::move(*text);
    file.size = std::move(std::get<std::string>(v[4]));
    file.version = std::get<std::int32_t>(v[5]);
    file.updatedAt = std::move(std::get<std::string>(v[6]));
    if (auto* value = std::get_if<json>(&v[7])) file._count = std::move(*value);
    return file;
}

// One frame per container the reader is inside, apart from containers being skipped. A record
// frame collects field values, a files frame collects finished ApiFile records, and a kept frame
// builds the JSON of an any_value field.
struct Frame {
    enum class Type { record, files, kept } type;
    const RecordSchema* schema = nullptr;
    bool array_form = false;
    std::vector<FieldValue> values;
    // Bit i is set when the object form names field i, which catches duplicates and lets
    // close_record find missing fields.
    std::uint32_t seen = 0;
    std::size_t next_value = 0;  // array form
    // pending holds a field index, skip (the next value belongs to an undeclared key) or none (no
    // key waits for its value).
    static constexpr int skip = -1, none = -2;
    int pending = none;  // object form: field of the last key, or skip
    std::vector<ApiFile> files;
    json kept;                // kept container under construction
    std::string kept_key;     // its pending member key
};

// Receives the JSON reader's events and routes each value to the innermost frame. Every handler
// returns the outcome of `fail` at the first fault, and that outcome ends the read.
class RecordReader final : public JsonEvents {
public:
    explicit RecordReader(const RecordSchema& root) : root_(root) {}

    // Filled only when the outermost record closes; it then holds one slot per field of the root
    // schema.
    std::vector<FieldValue> result;

    // --- events ----------------------------------------------------------------

    bool null() override { return skipping() ? skip_scalar() : scalar(json(nullptr), "null"); }
    bool boolean(bool v) override {
        return skipping() ? skip_scalar() : scalar(json(v), v ? "boolean `true`" : "boolean `false`");
    }
    // The description strings only feed error texts, such as "invalid type: integer `5`, expected
    // a string".
    bool number_integer(std::int64_t v) override {
        return skipping() ? skip_scalar() : scalar(json(v), "integer `" + std::to_string(v) + "`");
    }
    bool number_unsigned(std::uint64_t v) override {
        return skipping() ? skip_scalar() : scalar(json(v), "integer `" + std::to_string(v) + "`");
    }
    // A skipped member may hold any number; a kept one must fit a double to be kept as written.
    bool number_float(double v, const std::string& text) override {
        if (skipping()) return skip_scalar();
        // The skip check comes first, so an undeclared member may hold a number too large for a
        // double, while a kept or claimed one fails.
        if (!std::isfinite(v)) return fail("number out of range `" + text + "`");
        return scalar(json(v), "floating point `" + text + "`");
    }
    bool string(std::string& v) override {
        return skipping() ? skip_scalar() : scalar(json(std::move(v)), "string");
    }

    bool start_object() override { return start_container(false); }
    bool start_array() override { return start_container(true); }
    bool end_object() override { return end_container(); }
    bool end_array() override { return end_container(); }

    // Inside a skipped container keys are ignored. Inside a kept object a key waits for the next
    // value. Inside a record the key is looked up among the schema's fields.
    bool key(std::string& k) override {
        if (skip_depth_ > 0) return true;
        Frame& frame = frames_.back();
        if (frame.type == Frame::Type::kept) {
            frame.kept_key = std::move(k);
            return true;
        }
        const auto& fields = frame.schema->fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != k) continue;
            // Only declared keys are checked for repeats. `{"uid":"a","uid":"b"}` fails on the
            // second `uid`, while a repeated undeclared key is skipped each time.
            if (frame.seen & (1u << i)) return fail("duplicate field `" + k + "`");
            frame.seen |= 1u << i;
            frame.pending = static_cast<int>(i);
            return true;
        }
        // An undeclared key marks its value, scalar or container, to be discarded whole.
        frame.pending = Frame::skip;
        return true;
    }

private:
    // --- where a value goes ----------------------------------------------------

    bool skipping() {
        if (skip_depth_ > 0) return true;
        if (frames_.empty()) return false;
        Frame& frame = frames_.back();
        return frame.type == Frame::Type::record && !frame.array_form && frame.pending == Frame::skip;
    }

    bool skip_scalar() {
        // At depth zero the skipped scalar was the whole member value, so the record waits for its
        // next key again.
        if (skip_depth_ == 0) frames_.back().pending = Frame::none;
        return true;
    }

    // The field the next value fills in the record on top, or a fault.
    std::optional<std::size_t> claim_field(Frame& frame) {
        if (!frame.array_form) {
            auto field = static_cast<std::size_t>(frame.pending);
            frame.pending = Frame::none;
            return field;
        }
        std::size_t field = frame.next_value++;
        if (field >= frame.schema->fields.size()) {
            fail("invalid length " + std::to_string(field + 1) + ", expected " + expectation(*frame.schema));
            return std::nullopt;
        }
        return field;
    }

    bool scalar(json value, const std::string& described) {
        // A body that is a single scalar, such as `42`, is no record.
        if (frames_.empty()) return fail("invalid type: " + described + ", expected struct " + std::string(root_.name));
        Frame& frame = frames_.back();
        switch (frame.type) {
        case Frame::Type::kept: return keep(std::move(value));
        case Frame::Type::files:
            // Each element of a files array must be a record, not a scalar.
            return fail("invalid type: " + described + ", expected struct " + std::string(file_schema.name));
        case Frame::Type::record: break;
        }
        auto field = claim_field(frame);
        if (!field) return false;
        const FieldSchema& schema = frame.schema->fields[*field];
        FieldValue& slot = frame.values[*field];
        switch (schema.kind) {
        case Kind::text:
            if (!value.is_string()) return fail("invalid type: " + described + ", expected a string");
            slot = value.get<std::string>();
            return true;
        case Kind::optional_text:
            if (value.is_null()) return true;
            if (!value.is_string()) return fail("invalid type: " + described + ", expected a string");
            slot = value.get<std::string>();
            return true;
        case Kind::int32: {
            if (!value.is_number_integer()) return fail("invalid type: " + described + ", expected i32");
            // An unsigned value is only compared with the upper bound. 2147483648 fails, while
            // -2147483648 is accepted.
            bool in_range = value.is_number_unsigned()
                                ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                                : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                      value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
            if (!in_range) return fail("invalid value: " + described + ", expected i32");
            // Reading a value inside the range as int64 is exact, even for an unsigned one.
            slot = static_cast<std::int32_t>(value.get<std::int64_t>());
            return true;
        }
        case Kind::any_value:
            // A null `_count` leaves the slot empty, the same as an absent one.
            if (!value.is_null()) slot = std::move(value);
            return true;
        // `"files": null` or `"files": 3` fails, because the list must be an array.
        case Kind::file_list: return fail("invalid type: " + described + ", expected a sequence");
        }
        return true;
    }

    bool start_container(bool array) {
        // A skipped container raises the depth, and every container nested in it does too, so its
        // whole content is discarded.
        if (skipping()) {
            ++skip_depth_;
            return true;
        }
        // Checked before anything else, so the root container counts as well.
        if (frames_.size() + 1 > max_kept_depth) return fail("recursion limit exceeded");
        const char* described = array ? "sequence" : "map";
        // The root container opens the requested record, as an object or as an array of values.
        if (frames_.empty()) return open_record(root_, array);
        Frame& frame = frames_.back();
        switch (frame.type) {
        case Frame::Type::kept: return open_kept(array);
        case Frame::Type::files: return open_record(file_schema, array);
        case Frame::Type::record: break;
        }
        auto field = claim_field(frame);
        if (!field) return false;
        switch (frame.schema->fields[*field].kind) {
        // Only one record-level kept field can be open at a time, because its record frame sits
        // below the kept frames. Nested kept containers never touch this index.
        case Kind::any_value:
            pending_kept_field_ = *field;
            return open_kept(array);
        case Kind::file_list:
            if (!array) return fail("invalid type: map, expected a sequence");
            frames_.push_back(Frame{.type = Frame::Type::files});
            return true;
        case Kind::int32: return fail(std::string("invalid type: ") + described + ", expected i32");
        // text and optional_text land here; a container is never a string.
        default: return fail(std::string("invalid type: ") + described + ", expected a string");
        }
    }

    bool open_record(const RecordSchema& schema, bool array) {
        Frame frame{.type = Frame::Type::record, .schema = &schema, .array_form = array};
        // Every slot starts as monostate until its value arrives.
        frame.values.resize(schema.fields.size());
        frames_.push_back(std::move(frame));
        return true;
    }

    bool open_kept(bool array) {
        frames_.push_back(Frame{.type = Frame::Type::kept, .kept = array ? json::array() : json::object()});
        return true;
    }

    // A finished scalar or container inside a kept value.
    bool keep(json value) {
        Frame& frame = frames_.back();
        if (frame.kept.is_array()) frame.kept.push_back(std::move(value));
        else frame.kept[frame.kept_key] = std::move(value);
        return true;
    }

    bool end_container() {
        if (skip_depth_ > 0) {
            // Once the outermost skipped container closes, the member it filled is done. For an
            // undeclared `"x":{"a":[1]}` the depth goes 1, 2, 1, 0, and then pending is reset.
            if (--skip_depth_ == 0) frames_.back().pending = Frame::none;
            return true;
        }
        // The frame is moved out before popping because its content goes to the frame now on top.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        switch (frame.type) {
        case Frame::Type::kept: return close_kept(std::move(frame.kept));
        case Frame::Type::files: return deliver(FieldValue(std::move(frame.files)));
        case Frame::Type::record: return close_record(frame);
        }
        return true;
    }

    bool close_kept(json value) {
        // A finished nested kept container becomes an element or member of the enclosing kept
        // value. Otherwise it fills the record field claimed when it opened.
        if (frames_.back().type == Frame::Type::kept) return keep(std::move(value));
        frames_.back().values[pending_kept_field_] = std::move(value);
        return true;
    }

    bool close_record(Frame& frame) {
        const RecordSchema& schema = *frame.schema;
        // The array form checks only the count; the object form checks each non-optional field's
        // bit. An ApiFile object without `size` fails with "missing field `size`".
        if (frame.array_form) {
            if (frame.next_value < schema.min_values)
                return fail("invalid length " + std::to_string(frame.next_value) + ", expected " + expectation(schema));
        } else {
            for (std::size_t i = 0; i < schema.fields.size(); ++i)
                if (!(frame.seen & (1u << i)) && !is_optional(schema.fields[i].kind))
                    return fail("missing field `" + std::string(schema.fields[i].key) + "`");
        }
        if (frames_.empty()) {
            result = std::move(frame.values);
            return true;
        }
        // Records open only at the root or as elements of a files array, so a non-root record's
        // parent is a files frame.
        frames_.back().files.push_back(to_file(frame.values));
        return true;
    }

    // A closed `files` array goes into the list record below it.
    bool deliver(FieldValue value) {
        // The frame below a files frame is the record whose file_list field claimed it.
        Frame& list = frames_.back();
        for (std::size_t i = 0; i < list.schema->fields.size(); ++i)
            if (list.schema->fields[i].kind == Kind::file_list) list.values[i] = std::move(value);
        return true;
    }

    // The field count, not min_values, appears in the message, such as "struct ApiList with 1
    // element".
    static std::string expectation(const RecordSchema& schema) {
        auto n = schema.fields.size();
        return "struct " + std::string(schema.name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    }

    // Held by reference; the schemas it is given are namespace-level constants.
    const RecordSchema& root_;
    std::vector<Frame> frames_;
    std::size_t skip_depth_ = 0;
    std::size_t pending_kept_field_ = 0;
};

std::expected<std::vector<FieldValue>, std::string> read_record(const RecordSchema& schema, std::string_view body) {
    // The lexer skips a byte-order mark by itself; the body may not start with one.
    if (body.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
    RecordReader reader(schema);
    // TRY returns read_json's error text as it stands. On success the root record has closed and
    // result holds its values.
    TRY(read_json(body, reader));
    return std::move(reader.result);
}

// Keeps the top-level `uid`, `version` and `updatedAt`; every other value is stepped over.
class CreatedReader final : public JsonEvents {
public:
    // Fields stay empty or unset unless a top-level member of the matching name and type sets
    // them.
    CreatedEntry entry;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(std::int64_t number) override {
        // A version out of the int32 range, or of another type, leaves the member unset, since
        // key() reset it.
        if (at_ == Member::version && number >= INT32_MIN && number <= INT32_MAX)
            entry.version = static_cast<std::int32_t>(number);
        return value();
    }
    bool number_unsigned(std::uint64_t number) override {
        if (at_ == Member::version && number <= INT32_MAX) entry.version = static_cast<std::int32_t>(number);
        return value();
    }
    bool number_float(double, const std::string&) override { return value(); }
    bool string(std::string& text) override {
        // The string is copied, so the reader's buffer is left alone.
        if (at_ == Member::uid) entry.uid = text;
        if (at_ == Member::updated_at) entry.updated_at = text;
        return value();
    }
    bool start_object() override { return open(); }
    bool start_array() override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // depth_ is 1 only for the direct members of a top-level object; keys of nested objects never
    // match.
    bool key(std::string& key) override {
        at_ = depth_ != 1         ? Member::other
              : key == "uid"       ? Member::uid
              : key == "version"   ? Member::version
              : key == "updatedAt" ? Member::updated_at
                                   : Member::other;
        // The last of a repeated member counts, whatever it holds.
        if (at_ == Member::uid) entry.uid.clear();
        if (at_ == Member::version) entry.version.reset();
        if (at_ == Member::updated_at) entry.updated_at.reset();
        return true;
    }

private:
    // Names the top-level member whose value comes next, if it is one of the three kept.
    enum class Member { other, uid, version, updated_at };

    // Every finished value clears at_, so a later value arriving without a key cannot fill a
    // member.
    bool value() {
        at_ = Member::other;
        return true;
    }
    bool open() {
        // Clearing at_ here matters: for `{"uid":{"a":"x"}}`, the strings inside the object are
        // not taken as the uid, which stays "".
        value();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    Member at_ = Member::other;
};

}  // namespace

// Any JSON value is accepted, so only a body that fails read_json is an error.
std::expected<CreatedEntry, std::string> parse_created_entry(std::string_view body) {
    CreatedReader reader;
    TRY(read_json(body, reader));
    return std::move(reader.entry);
}

std::expected<std::string, std::string> parse_created_uid(std::string_view body) {
    auto entry = parse_created_entry(body);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return std::move(entry->uid);
}

// After a successful read slot 0 always holds the file vector. The object form requires `files`,
// the array form needs one value, and only an array can fill that slot.
std::expected<ApiList, std::string> parse_api_list(std::string_view body) {
    auto values = read_record(list_schema, body);
    if (!values) return std::unexpected(values.error());
    return ApiList{std::move(std::get<std::vector<ApiFile>>((*values)[0]))};
}

// The indices follow detail_fields, where size comes last, unlike file_fields.
std::expected<ApiFileDetail, std::string> parse_api_file_detail(std::string_view body) {
    auto values = read_record(detail_schema, body);
    if (!values) return std::unexpected(values.error());
    auto& v = *values;
    ApiFileDetail detail;
    detail.uid = std::move(std::get<std::string>(v[0]));
    detail.name = std::move(std::get<std::string>(v[1]));
    detail.type = std::move(std::get<std::string>(v[2]));
    if (auto* text = std::get_if<std::string>(&v[3])) detail.downloadUrl = std::move(*text);
    detail.version = std::get<std::int32_t>(v[4]);
    detail.updatedAt = std::move(std::get<std::string>(v[5]));
    detail.size = std::move(std::get<std::string>(v[6]));
    return detail;
}

}  // namespace velnor::sync
