/*
 * Keeps the embedded assets as pairs of a path and a brotli stream, and decompresses a file each
 * time it is requested. contains and get both look a path up through find, a linear scan for an
 * exact match. Entries hold views and spans, so the compressed bytes and path texts must outlive
 * the table. mime_type_for gives a served path its type from the system's MIME database.
 */
#include "framework/window/assets.h"

#include <brotli/decode.h>
#include <gio/gio.h>

#include <memory>

namespace velnor::fw {

AssetTable::AssetTable(std::vector<Entry> entries, std::string script_hash)
    : entries_(std::move(entries)), script_hash_(std::move(script_hash)) {}

const AssetTable::Entry* AssetTable::find(std::string_view path) const {
    // With duplicate paths, the first entry in table order wins.
    for (const auto& entry : entries_)
        if (entry.path == path) return &entry;
    return nullptr;
}

bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::vector<std::string_view> AssetTable::paths() const {
    std::vector<std::string_view> out;
    for (const auto& entry : entries_) out.push_back(entry.path);
    return out;
}

std::expected<std::string, std::string> AssetTable::get(std::string_view path) const {
    const Entry* entry = find(path);
    if (!entry) return std::unexpected("asset not found: " + std::string(path));

    using Decoder = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;
    Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::unexpected(std::string("brotli: out of memory"));

    std::string out;
    const uint8_t* next_in = entry->compressed.data();
    size_t avail_in = entry->compressed.size();
    // All input is given up front, and the output drains in 16 KiB chunks. A 40000-byte asset
    // takes three passes: 16384 and 16384 bytes, each ending with NEEDS_MORE_OUTPUT, then 7232
    // bytes ending with SUCCESS.
    for (;;) {
        uint8_t chunk[16384];
        uint8_t* next_out = chunk;
        size_t avail_out = sizeof chunk;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - avail_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // All the compressed input is already consumed, so a request for more means the stream
        // ended early.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return std::unexpected("brotli: truncated asset " + std::string(path));
        return std::unexpected("brotli: " + std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
}

std::string mime_type_for(std::string_view path) {
    std::string name(path);
    gboolean uncertain = FALSE;
    // The guess uses only the name and no content, so an unknown extension falls through to
    // "application/octet-stream".
    std::unique_ptr<gchar, decltype(&g_free)> type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain), &g_free);
    std::unique_ptr<gchar, decltype(&g_free)> mime(type ? g_content_type_get_mime_type(type.get()) : nullptr, &g_free);
    if (!mime) return "application/octet-stream";
    return mime.get();
}

}  // namespace velnor::fw
