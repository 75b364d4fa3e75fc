/*
 * Decides which of two entries is newer: a local parser turns each `updatedAt` text into a
 * (seconds, nanoseconds) pair, and is_newer compares those pairs, falls back to comparing the raw
 * texts when either fails to parse, and settles ties by version.
 */
#include "src/sync/entry_order.h"

#include <chrono>
#include <optional>
#include <utility>

namespace velnor::sync {
namespace {

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" as seconds since the epoch and
// nanoseconds (kept apart: years past 2262 do not fit one 64-bit count).
std::optional<std::pair<std::int64_t, std::int64_t>> instant(std::string_view text) {
    // Reads a fixed run of decimal digits; running past the end or meeting a non-digit gives none,
    // so a short text fails here before any index below is touched.
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        if (at + digits > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The size check keeps index 19 readable for the fraction and zone test below: 19 characters
    // of date and time plus at least one for the zone.
    if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 || text[4] != '-' ||
        text[7] != '-' || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // A second of 60 is let through and counts as the next minute's first: 23:59:60 gives the same
    // instant as the next day's 00:00:00.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::size_t at = 19;
    std::int64_t fraction = 0;
    if (text[at] == '.') {
        // The first fraction digit is worth 1e8 ns: ".5" gives 500000000 and ".123" gives
        // 123000000; past the ninth digit the scale is 0, so further digits add nothing.
        std::int64_t scale = 100'000'000;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
        }
    }
    std::int64_t offset = 0;
    if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
        offset = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        const auto hours = number(at + 1, 2), minutes = number(at + 4, 2);
        if (!hours || !minutes) return std::nullopt;
        // The offset is subtracted below, so "12:00:00+02:00" becomes 10:00:00 UTC.
        offset = (text[at] == '-' ? -1 : 1) * (*hours * 3600 + *minutes * 60);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    return std::pair{seconds, fraction};
}

}  // namespace

bool is_newer(const EntryAge& a, const EntryAge& b) {
    const auto at_a = instant(a.updated_at), at_b = instant(b.updated_at);
    // The pairs compare as seconds, then nanoseconds; the same instant written two ways, such as
    // "Z" and "+00:00", falls through to the version.
    if (at_a && at_b && *at_a != *at_b) return *at_a > *at_b;
    // When either text does not parse, the bytes are compared.
    if (!(at_a && at_b) && a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    // With equal versions both directions give false.
    return a.version > b.version;
}

}  // namespace velnor::sync
