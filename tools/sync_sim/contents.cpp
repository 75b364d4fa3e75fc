#include "tools/sync_sim/contents.h"

#include <fmt/format.h>

#include "src/sync/hash.h"
#include "tools/sync_sim/random_source.h"

namespace velnor::sim {

std::string content_bytes(std::uint64_t seed, const ContentRef& content) {
    // An empty file is a content too; it is the one that names nothing.
    if (content.size == 0) return {};
    std::string bytes = fmt::format("s{}#{}\n", seed, content.id);
    if (bytes.size() < content.size) {
        Random random(seed * 0x100000001b3ull ^ content.id);
        bytes += random.bytes(content.size - bytes.size());
    }
    return bytes;
}

std::string content_hash(std::string_view bytes) { return sync::sha256_hex(bytes).value_or("hash failed"); }

}  // namespace velnor::sim
