/*
 * Judges a settled world against the ledger of written contents and the set of names files were
 * made under, and counts what is wrong into a Tally. The world holds the local files, the live
 * service files, symbolic links, local names that are not UTF-8, remote names too long for the
 * local folder, and every error message the engine sent. Each finding raises one counter and
 * appends a Finding with its check name, so the counts and the texts stay in step. Save files and
 * conflict copies count as expected names beyond the chosen ones.
 */
#include "tools/sync_sim/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "base/utf8.h"

namespace velnor::sim {
namespace {

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A save name starts with a dot, holds kSaveMarker, and has at least one character after the first
// occurrence of the marker, all of them digits; writing the marker as M, ".aM12" passes while
// ".aM" and "aM12" do not.
bool is_save_name(std::string_view name) {
    const auto marker = name.find(kSaveMarker);
    if (!name.starts_with('.') || marker == std::string_view::npos) return false;
    const auto digits = name.substr(marker + kSaveMarker.size());
    return !digits.empty() && std::ranges::all_of(digits, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A path as the engine shows it: bytes that are not UTF-8 as U+FFFD.
std::string sync_display(const std::string& path) { return base::repair_utf8(path); }

constexpr std::string_view kWatchLimitStart = "watch: inotify watch limit reached";

bool is_expected_name(const std::string& name, const std::set<std::string>& names) {
    return names.contains(name) || is_conflict_copy_name(name) || is_save_name(name);
}

// A content is named by the ledger's label, or by the first 12 characters of its hash when the
// ledger has no label.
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
    // Positions 0–7 and 9–14 must be digits; for example, the stamp "20261216-121314).ext" passes.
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

    // Paths the engine leaves alone, and what lies below a link.
    std::set<std::string> links;
    for (const auto& link : world.links) {
        if (link.found) links.insert(link.path);
    }
    // Returns the first link whose path equals the given path or is a folder above it; the "/"
    // suffix keeps "a/link" from matching "a/linked". Unlike `links`, this includes links that are
    // no longer found.
    auto through_link = [&](const std::string& path) {
        for (const auto& link : world.links) {
            if (path == link.path || path.starts_with(link.path + "/")) return &link;
        }
        return static_cast<const LinkView*>(nullptr);
    };

    // A link that is gone, or that points somewhere other than the target it was made with, counts
    // as lost.
    for (const auto& link : world.links) {
        if (!link.found) {
            report(tally.lost, "lost", fmt::format("the link {} is gone (replaced, or moved away)", link.path));
        } else if (*link.found != link.target) {
            report(tally.lost, "lost", fmt::format("the link {} points at {} instead of {}", link.path, *link.found, link.target));
        }
    }
    for (const auto& file : world.service) {
        const LinkView* link = through_link(file.path);
        // A service file at or under a link is corrupted unless it sits at the link's own path and
        // holds a content written remotely there; any file below the link fails this test.
        if (link && !(file.path == link->path && link->remote_hashes.contains(file.hash)))
            report(tally.corrupted, "corrupted", fmt::format("service file {} was uploaded through the link {}", file.path, link->path));
    }
    std::map<std::string, std::string> local_files;
    for (const auto& file : world.local) local_files[file.path] = file.hash;
    // Each non-UTF-8 local name must still exist with the hash it started with; an absent file
    // reads "removed", and one with another hash reads "changed".
    for (const auto& [path, hash] : world.odd_local) {
        auto found = local_files.find(path);
        if (found == local_files.end() || found->second != hash)
            report(tally.lost, "lost", fmt::format("the file {} of a name not UTF-8 was {}", path,
                                                   found == local_files.end() ? "removed" : "changed"));
    }

    // True when some sync:error contains the text as a substring, so an error may carry more text
    // around it.
    auto said = [&](std::string_view wanted) {
        return std::ranges::any_of(world.errors, [&](const std::string& error) { return error.find(wanted) != std::string::npos; });
    };
    for (const auto& [path, hash] : world.odd_local) {
        // The expected message uses the path repaired to U+FFFD, the way the engine shows it.
        const std::string text = fmt::format("push {}/{}: not uploaded: the name is not valid UTF-8", world.folder,
                                             sync_display(path));
        if (!said(text)) report(tally.unreported, "reported", fmt::format("never said: {}", text));
    }
    for (const auto& path : world.long_remote) {
        const std::string text = fmt::format("skip {}: the name is longer than the local folder allows", name_of(path));
        if (!said(text)) report(tally.unreported, "reported", fmt::format("never said: {}", text));
    }
    for (const auto& link : world.links) {
        if (!link.found || link.remote_hashes.empty()) continue;
        const std::string text = fmt::format("skip {}: a symbolic link stands at its local path", name_of(link.path));
        if (!said(text)) report(tally.unreported, "reported", fmt::format("never said: {}", text));
    }
    if (world.watch_limit) {
        // Another error may stand in its place until the next look at the folders.
        const bool short_of_watches = world.folders > *world.watch_limit;
        const bool shown = world.last_error && world.last_error->starts_with(kWatchLimitStart);
        if (short_of_watches && !said(kWatchLimitStart))
            report(tally.unreported, "reported", fmt::format("{} folders, {} watches, and the limit was never said",
                                                             world.folders, *world.watch_limit));
        if (!short_of_watches && shown)
            report(tally.unreported, "reported", fmt::format("{} folders, {} watches, and the limit's error still shows",
                                                             world.folders, *world.watch_limit));
    }

    std::map<std::string, std::string> local;  // path → hash
    std::set<std::string> local_hashes;
    for (const auto& file : world.local) {
        local[file.path] = file.hash;
        local_hashes.insert(file.hash);
        // A save's own file lives for an instant; an engine that caught it
        // then may hold any part of it, and no engine can tell it apart.
        const bool save = is_save_name(name_of(file.path));
        // Save names are excused from the ledger check but not from the name check below.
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
        // operator[] makes a null entry the first time a path is seen. A later updated_at wins,
        // comparing the strings; on equal timestamps the higher version wins, so versions 2 and 3
        // keep version 3.
        if (!newest || std::tie(file.updated_at, file.version) > std::tie(newest->updated_at, newest->version))
            newest = &file;
    }

    for (const auto& [path, hash] : ledger.owed()) {
        // An owed version is fine when any local file holds its bytes, under any name, or when the
        // service ever held them, even if it holds them no longer.
        if (local_hashes.contains(hash) || world.service_held.contains(hash)) continue;
        report(tally.lost, "lost", fmt::format("last local version of {} ({}) is in no local file and never reached the service",
                                               path, what(ledger, hash)));
    }

    for (const auto& [path, hash] : local) {
        // Non-UTF-8 names are never uploaded, so their absence on the service is expected.
        if (world.odd_local.contains(path)) continue;
        auto found = remote.find(path);
        if (found == remote.end()) {
            report(tally.unsynced, "unsynced", fmt::format("{} is only local ({})", path, what(ledger, hash)));
        } else if (found->second->hash != hash) {
            report(tally.unsynced, "unsynced", fmt::format("{} differs: local {}, service {}", path, what(ledger, hash),
                                                           what(ledger, found->second->hash)));
        }
    }
    for (const auto& [path, file] : remote) {
        // Remote files at the path of a found link, or with names too long for the local folder,
        // are not expected locally.
        if (links.contains(path) || world.long_remote.contains(path)) continue;
        if (!local.contains(path))
            report(tally.unsynced, "unsynced", fmt::format("{} is only on the service ({})", path, what(ledger, file->hash)));
    }
    return tally;
}

}  // namespace velnor::sim
