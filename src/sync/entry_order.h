#pragma once
// Which of two listing entries is the newer: by `updatedAt` read as an
// instant ("YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)") when both read as one,
// else as text, then by `version`.
#include <cstdint>
#include <string_view>

namespace velnor::sync {

struct EntryAge {
    std::string_view updated_at;
    std::int32_t version = 0;
};

// Strictly newer; two entries of the same instant and version are neither.
bool is_newer(const EntryAge& a, const EntryAge& b);

}  // namespace velnor::sync
