/*
 * Turns each engine event into one JSON line, {"event": ..., "payload": ...}, written to the file
 * the printer was given. Status and activity payloads that are objects are rebuilt as ordered JSON
 * so their record keys come first. A mutex keeps lines from different threads whole.
 */
#include "tools/sync_runner/event_printer.h"

#include <array>
#include <string>

#include "src/sync/events.h"

namespace velnor::runner {

namespace {

constexpr std::array<const char*, 6> kStatusKeys = {"running", "folder", "last_push_at", "last_pull_at",
                                                    "queue_size", "error"};
constexpr std::array<const char*, 4> kActivityKeys = {"kind", "path", "message", "at"};

// Listed keys go first, in list order, skipping any the object lacks; the remaining keys follow in
// nlohmann::json's iteration order, which is sorted by name. For example, {error, zzz, running}
// with kStatusKeys gives running, error, zzz.
template <std::size_t N>
nlohmann::ordered_json in_order(const nlohmann::json& object, const std::array<const char*, N>& keys) {
    nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
    for (const char* key : keys) {
        if (auto found = object.find(key); found != object.end()) ordered[key] = *found;
    }
    for (const auto& [key, value] : object.items()) {
        if (!ordered.contains(key)) ordered[key] = value;
    }
    return ordered;
}

}  // namespace

nlohmann::ordered_json ordered_payload(std::string_view event, const nlohmann::json& payload) {
    if (!payload.is_object()) return payload;
    if (event == sync::kStatusEvent) return in_order(payload, kStatusKeys);
    if (event == sync::kActivityEvent) return in_order(payload, kActivityKeys);
    return payload;
}

void EventPrinter::emit(std::string_view event, const nlohmann::json& payload) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["event"] = std::string(event);
    line["payload"] = ordered_payload(event, payload);
    // Compact dump with ensure_ascii off; the replace handler writes invalid UTF-8 in strings as
    // U+FFFD instead of throwing. The text is built before the lock is taken, so only the write
    // and flush are serialised.
    const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    // Flushed at once so a reader on a pipe sees each line as soon as it is emitted.
    std::fflush(out_);
}

}  // namespace velnor::runner
