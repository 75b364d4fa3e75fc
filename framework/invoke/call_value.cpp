#include "framework/invoke/call_value.h"

#include <fmt/format.h>

#include "framework/app/app_core.h"
#include "framework/invoke/limits.h"

namespace velnor::fw {

namespace {

// Deep enough for any value of the page; the serialisation of a reply (which
// recurses) goes no deeper than this.
constexpr size_t kMaxNesting = 4096;

// What the parts of a parsed value cost on the heap, near enough: a value's
// cell, an array's and an object's own block, a member's node with its key,
// and a string's block (with its text when it is too long to sit inside it).
constexpr size_t kCellCost = sizeof(Json);
constexpr size_t kArrayCost = 24;
constexpr size_t kObjectCost = 48;
constexpr size_t kMemberCost = 64;
constexpr size_t kStringCost = 32;
constexpr size_t text_cost(size_t length) { return length > 15 ? length + 1 : 0; }

std::string value_error() {
    return fmt::format("invalid invocation: its values would take more than {} MiB", kMaxCallValueBytes >> 20);
}

// The DOM of one call, built event by event so that its cost is counted as
// it grows and a run of bytes never becomes a JSON value per byte.
class CallBuilder final : public nlohmann::json_sax<Json> {
public:
    Json root;
    size_t packed = 0;  // bytes held in binary values
    std::string error;  // why the builder stopped; empty for a text that is not JSON

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override {
        if (!frames_.empty() && frames_.back().packing && value <= 255) {
            frames_.back().bytes.push_back(static_cast<uint8_t>(value));
            return charge(1);
        }
        return add(Json(value));
    }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
    bool string(string_t& value) override {
        const size_t cost = kStringCost + text_cost(value.size());
        return add(Json(std::move(value)), cost);
    }
    bool binary(binary_t& value) override { return add(Json(std::move(value)), kArrayCost); }

    bool start_object(std::size_t) override { return open(Json::object(), kObjectCost, false); }
    bool key(string_t& name) override {
        if (!charge(kMemberCost + text_cost(name.size()))) return false;
        member_ = &(*frames_.back().value)[std::move(name)];
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array(), kArrayCost, true); }
    bool end_array() override {
        Frame& top = frames_.back();
        if (top.packing && top.bytes.size() >= kLeastPackedBytes) {
            packed += top.bytes.size();
            *top.value = Json::binary(std::move(top.bytes));
        } else if (!unpack(top)) {
            return false;
        }
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // Turns the bytes of `value`'s long arrays back into arrays of numbers,
    // within what is left of the call's budget.
    bool unpack_all(Json& value) {
        if (value.is_binary()) {
            Json array = Json::array();
            if (!charge(kCellCost * value.get_binary().size())) return false;
            auto& elements = array.get_ref<Json::array_t&>();
            elements.reserve(value.get_binary().size());
            for (uint8_t byte : value.get_binary()) elements.emplace_back(byte);
            value = std::move(array);
            return true;
        }
        if (value.is_structured())
            for (auto& element : value)
                if (!unpack_all(element)) return false;
        return true;
    }

private:
    struct Frame {
        Json* value;
        bool packing;  // an array whose elements so far are all bytes, held in `bytes`
        std::vector<uint8_t> bytes;
    };

    bool charge(size_t cost) {
        cost_ += cost;
        if (cost_ <= kMaxCallValueBytes) return true;
        error = value_error();
        return false;
    }

    // Where the next value goes: the open array's end, the open object's
    // member, or the root.
    Json* place() {
        if (frames_.empty()) return &root;
        Frame& top = frames_.back();
        if (!top.value->is_array()) return member_;
        if (top.packing && !unpack(top)) return nullptr;
        return &top.value->get_ref<Json::array_t&>().emplace_back();
    }

    bool add(Json value, size_t extra = 0) {
        if (!charge(kCellCost + extra)) return false;
        Json* at = place();
        if (!at) return false;
        *at = std::move(value);
        return true;
    }

    bool open(Json empty, size_t extra, bool array) {
        if (frames_.size() >= kMaxNesting) {
            error = fmt::format("invalid invocation: nested deeper than {} levels", kMaxNesting);
            return false;
        }
        if (!charge(kCellCost + extra)) return false;
        Json* at = place();
        if (!at) return false;
        *at = std::move(empty);
        frames_.push_back(Frame{at, array, {}});
        return true;
    }

    // The array held as bytes so far becomes an array of numbers.
    bool unpack(Frame& frame) {
        frame.packing = false;
        if (frame.bytes.empty()) return true;
        if (!charge(kCellCost * frame.bytes.size())) return false;
        auto& elements = frame.value->get_ref<Json::array_t&>();
        elements.reserve(frame.bytes.size());
        for (uint8_t byte : frame.bytes) elements.emplace_back(byte);
        frame.bytes = {};
        return true;
    }

    std::vector<Frame> frames_;
    Json* member_ = nullptr;
    size_t cost_ = 0;
};

// The commands that read bytes with page_bytes: images, icons of trays and
// menus, request bodies.
bool takes_bytes(const Json& message) {
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return false;
    const auto& name = cmd->get_ref<const std::string&>();
    for (std::string_view area : {"plugin:image|", "plugin:tray|", "plugin:menu|", "plugin:http|"})
        if (name.starts_with(area)) return true;
    return false;
}

}  // namespace

std::string oversized_call_error() {
    return fmt::format("invalid invocation: larger than {} MiB", kMaxCallBytes >> 20);
}

std::expected<Json, std::string> parse_invocation(std::string_view text) {
    if (text.size() > kMaxCallBytes) return std::unexpected(oversized_call_error());
    CallBuilder builder;
    if (!Json::sax_parse(text, &builder)) {
        if (builder.error.empty()) return std::unexpected(std::string("invalid invocation: not JSON"));
        return std::unexpected(std::move(builder.error));
    }
    if (builder.packed && !(builder.root.is_object() && takes_bytes(builder.root)) &&
        !builder.unpack_all(builder.root))
        return std::unexpected(std::move(builder.error));
    return std::move(builder.root);
}

std::optional<std::vector<uint8_t>> page_bytes(const Json& value) {
    if (value.is_binary()) return std::vector<uint8_t>(value.get_binary().begin(), value.get_binary().end());
    if (!value.is_array()) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& b : value) {
        if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
    return bytes;
}

std::optional<size_t> page_bytes_count(const Json& value) {
    if (value.is_binary()) return value.get_binary().size();
    if (value.is_array()) return value.size();
    return std::nullopt;
}

}  // namespace velnor::fw
