#pragma once
// What the simulation wrote and what it is owed.
// - Every content written anywhere (locally, remotely, before or during the
//   run) is known by its hash: a file holding anything else is corrupted.
// - The last content written locally to a path is owed: it must end at that
//   path, in a conflict copy, anywhere else in the folder, or among the
//   contents the service has held. A local rename moves the debt with the
//   content when the moved file still holds it; otherwise the old path keeps
//   its debt (the engine moved that content elsewhere first) and the new path
//   owes what it holds, when that is a content someone wrote.
#include <map>
#include <optional>
#include <string>

namespace velnor::sim {

class Ledger {
public:
    void remote_write(const std::string& path, const std::string& hash, std::string label);
    // Bytes someone wrote that no path owes (a file the engine leaves alone).
    void written(const std::string& hash, std::string label) { written_.try_emplace(hash, std::move(label)); }
    void local_write(const std::string& path, const std::string& hash, std::string label);
    // A file the simulation moved from `from` to `to`; `hash` is what `to` holds now.
    void moved(const std::string& from, const std::string& to, const std::string& hash);

    bool is_written(const std::string& hash) const { return written_.contains(hash); }
    std::optional<std::string> label(const std::string& hash) const;
    // path → hash of the last content written there locally
    const std::map<std::string, std::string>& owed() const { return owed_; }
    int local_versions() const { return local_versions_; }

private:
    std::map<std::string, std::string> written_;  // hash → "local #3 docs/a.txt"
    std::map<std::string, std::string> owed_;
    int local_versions_ = 0;
};

}  // namespace velnor::sim
