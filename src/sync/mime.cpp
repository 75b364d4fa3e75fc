/*
 * Looks up media types by extension in a table read once from the system file, and checks the
 * shape of a media type text. The table loads on the first lookup and then stays for the process.
 * A file that cannot be opened gives an empty table, so every lookup answers none.
 */
#include "src/sync/mime.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace velnor::sync {
namespace {

constexpr const char* mime_types_file = "/etc/mime.types";

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char so that bytes above 127 reach tolower as valid values.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::unordered_map<std::string, std::string> load_table() {
    std::unordered_map<std::string, std::string> table;
    std::ifstream file(mime_types_file);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string type, extension;
        // Each later field is an extension; try_emplace keeps the first type that named it.
        if (!(fields >> type)) continue;
        while (fields >> extension) table.try_emplace(lower(extension), type);
    }
    return table;
}

bool is_token(std::string_view text) {
    static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
        return std::isalnum(c) || specials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

}  // namespace

std::optional<std::string> mime_type_for_extension(std::string_view extension) {
    static const auto table = load_table();
    auto it = table.find(lower(extension));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

base::Result<void> check_media_type(std::string_view text) {
    const auto refused = [](const char* cause) { return std::unexpected(base::Error(base::ErrorKind::refused, cause)); };
    // Parameters after the first ';' go unchecked: "text/plain ; charset=x" is cut to "text/plain
    // " before its trailing space is dropped.
    auto essence = text.substr(0, text.find(';'));
    while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
    // Only the first '/' splits, so "a/b/c" fails, since '/' is no token character.
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return refused("a media type needs a \"/\"");
    if (!is_token(essence.substr(0, slash))) return refused("invalid token in the type");
    if (!is_token(essence.substr(slash + 1))) return refused("invalid token in the subtype");
    return {};
}

}  // namespace velnor::sync
