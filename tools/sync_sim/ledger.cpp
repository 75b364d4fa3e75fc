#include "tools/sync_sim/ledger.h"

namespace velnor::sim {

void Ledger::remote_write(const std::string&, const std::string& hash, std::string label) {
    written_.try_emplace(hash, std::move(label));
}

void Ledger::local_write(const std::string& path, const std::string& hash, std::string label) {
    written_.try_emplace(hash, std::move(label));
    owed_[path] = hash;
    ++local_versions_;
}

void Ledger::moved(const std::string& from, const std::string& to, const std::string& hash) {
    if (auto it = owed_.find(from); it != owed_.end() && it->second == hash) owed_.erase(it);
    // A folder moved with a file of the engine's in it (a download under
    // way): what no one wrote is no one's version, and is judged as a file.
    if (is_written(hash)) owed_[to] = hash;
}

std::optional<std::string> Ledger::label(const std::string& hash) const {
    if (auto it = written_.find(hash); it != written_.end()) return it->second;
    return std::nullopt;
}

}  // namespace velnor::sim
