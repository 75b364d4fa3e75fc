#pragma once
// The page carried inside the program: one brotli stream per file of the built
// page, looked up by its path with a leading "/", decompressed when served.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::fw {

class AssetTable {
public:
    struct Entry {
        std::string_view path;
        std::span<const unsigned char> compressed;
    };

    AssetTable() = default;
    AssetTable(std::vector<Entry> entries, std::string script_hash);

    // The served bytes of `path`, or "asset not found: {path}".
    std::expected<std::string, std::string> get(std::string_view path) const;
    bool contains(std::string_view path) const;
    std::vector<std::string_view> paths() const;
    // "'sha256-…'" of the script bundle's served bytes.
    const std::string& script_hash() const { return script_hash_; }

private:
    const Entry* find(std::string_view path) const;

    std::vector<Entry> entries_;
    std::string script_hash_;
};

// MIME type of a served path by its extension, from the system's MIME database.
std::string mime_type_for(std::string_view path);

}  // namespace velnor::fw
