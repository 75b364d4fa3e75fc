/*
 * Turns a response body into UTF-8 text using the Content-Type's charset, found
 * case-insensitively. A missing or UTF-8 label goes to display_text, Latin-1 style labels are
 * widened to windows-1252, and others go to iconv by name; a label iconv rejects also falls back
 * to display_text.
 */
#include "src/sync/body_text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>

#include "src/sync/display_path.h"

namespace velnor::sync {
namespace {

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Converter = std::unique_ptr<void, IconvCloser>;

std::string lower(std::string_view text) {
    std::string out(text);
    // Taking unsigned char keeps tolower defined for bytes above 127.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::string> charset_of(std::string_view content_type) {
    auto type = lower(content_type);
    auto at = type.find("charset=");
    if (at == std::string::npos) return std::nullopt;
    // 8 is the length of "charset="; e.g. "text/html; charset=\"ISO-8859-1\"; x" lowers, cuts at
    // the semicolon and trims quotes to iso-8859-1.
    auto value = std::string_view(type).substr(at + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '"')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '"')) value.remove_prefix(1);
    return std::string(value);
}

// Labels that browsers read as windows-1252, as the web's encoding rules say.
bool is_windows_1252_label(std::string_view label) {
    for (std::string_view known : {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii",
                                   "cp1252", "windows-1252", "x-cp1252", "iso_8859-1", "cp819"})
        if (label == known) return true;
    return false;
}

std::optional<std::string> convert(std::string_view body, const std::string& charset) {
    Converter converter(iconv_open("UTF-8", charset.c_str()));
    // iconv_open signals failure with (iconv_t)-1, which must not reach iconv_close, so the
    // pointer is released unclosed.
    if (converter.get() == reinterpret_cast<void*>(-1)) {
        converter.release();
        return std::nullopt;
    }
    auto cd = static_cast<iconv_t>(converter.get());
    std::string out;
    char buffer[4096];
    // iconv takes a non-const input pointer but does not write through it.
    auto* in = const_cast<char*>(body.data());
    std::size_t in_left = body.size();
    while (in_left > 0) {
        char* dest = buffer;
        std::size_t dest_left = sizeof buffer;
        std::size_t rc = iconv(cd, &in, &in_left, &dest, &dest_left);
        out.append(buffer, static_cast<std::size_t>(dest - buffer));
        if (rc != static_cast<std::size_t>(-1)) continue;
        // E2BIG only means the 4096-byte buffer filled; its bytes were appended, so the loop goes
        // on.
        if (errno == E2BIG) continue;
        // An undecodable or cut-off sequence: one replacement, then go on after its first byte.
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        // Resets the converter's shift state after the skipped byte.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    auto charset = charset_of(content_type);
    if (!charset || *charset == "utf-8" || *charset == "utf8") return display_text(body);
    std::string label = is_windows_1252_label(*charset) ? "WINDOWS-1252" : *charset;
    if (auto text = convert(body, label)) return *text;
    return display_text(body);
}

}  // namespace velnor::sync
