#include "tools/sync_sim/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

namespace velnor::sim {
namespace {

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_save_name(std::string_view name) {
    const auto marker = name.find(kSaveMarker);
    if (!name.starts_with('.') || marker == std::string_view::npos) return false;
    const auto digits = name.substr(marker + kSaveMarker.size());
    return !digits.empty() && std::ranges::all_of(digits, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool is_expected_name(const std::string& name, const std::set<std::string>& names) {
    return names.contains(name) || is_conflict_copy_name(name) || is_save_name(name);
}

std::string what(const Ledger& ledger, const std::string& hash) {
    return ledger.label(hash).value_or(fmt::format("unknown bytes {}", hash.substr(0, 12)));
}

}  // namespace

bool is_conflict_copy_name(std::string_view name) {
    constexpr std::string_view kMark = " (conflitto ";
    const auto at = name.find(kMark);
    if (at == std::string_view::npos) return false;
    const auto stamp = name.substr(at + kMark.size());
    // 8 digits, "-", 6 digits; what follows the stamp is the engine's to choose.
    if (stamp.size() < 15 || stamp[8] != '-') return false;
    for (std::size_t i = 0; i < 15; ++i) {
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
    }
    return true;
}

Tally check_world(const WorldView& world, const Ledger& ledger, const std::set<std::string>& names) {
    Tally tally;
    auto report = [&](int& count, const char* check, std::string text) {
        ++count;
        tally.findings.push_back({check, std::move(text)});
    };

    std::map<std::string, std::string> local;  // path → hash
    std::set<std::string> local_hashes;
    for (const auto& file : world.local) {
        local[file.path] = file.hash;
        local_hashes.insert(file.hash);
        // A save's own file lives for an instant; an engine that caught it
        // then may hold any part of it, and no engine can tell it apart.
        const bool save = is_save_name(name_of(file.path));
        if (!save && !ledger.is_written(file.hash))
            report(tally.corrupted, "corrupted",
                   fmt::format("local {} holds {} bytes no one wrote{}", file.path, file.size,
                               file.head.empty() ? std::string() : fmt::format(" (they begin as content {} does)", file.head)));
        if (!is_expected_name(name_of(file.path), names))
            report(tally.corrupted, "corrupted", fmt::format("local {} is no file anyone made (a temporary file left?)", file.path));
    }

    // The newest live file of each path stands for it, as a client that
    // keeps one file per name would take it.
    std::map<std::string, const ServiceFile*> remote;
    for (const auto& file : world.service) {
        if (!is_save_name(name_of(file.path)) && !ledger.is_written(file.hash))
            report(tally.corrupted, "corrupted", fmt::format("service file {} holds bytes no one wrote", file.path));
        if (!is_expected_name(name_of(file.path), names))
            report(tally.corrupted, "corrupted", fmt::format("service file {} was pushed from no file anyone made", file.path));
        auto& newest = remote[file.path];
        if (!newest || std::tie(file.updated_at, file.version) > std::tie(newest->updated_at, newest->version))
            newest = &file;
    }

    for (const auto& [path, hash] : ledger.owed()) {
        if (local_hashes.contains(hash) || world.service_held.contains(hash)) continue;
        report(tally.lost, "lost", fmt::format("last local version of {} ({}) is in no local file and never reached the service",
                                               path, what(ledger, hash)));
    }

    for (const auto& [path, hash] : local) {
        auto found = remote.find(path);
        if (found == remote.end()) {
            report(tally.unsynced, "unsynced", fmt::format("{} is only local ({})", path, what(ledger, hash)));
        } else if (found->second->hash != hash) {
            report(tally.unsynced, "unsynced", fmt::format("{} differs: local {}, service {}", path, what(ledger, hash),
                                                           what(ledger, found->second->hash)));
        }
    }
    for (const auto& [path, file] : remote) {
        if (!local.contains(path))
            report(tally.unsynced, "unsynced", fmt::format("{} is only on the service ({})", path, what(ledger, file->hash)));
    }
    return tally;
}

}  // namespace velnor::sim
