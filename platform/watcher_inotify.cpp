// Map: UniqueFd (owner of one descriptor) · Impl (the watch table, the
// folders the limit keeps out, and the watcher thread) · add_tree (watches a
// folder and what lies below) · rewatch_all (the table made anew after lost
// events) · run (the thread: poll, read, translate) · translate (one inotify
// record into events, keeping the table in step with folder moves).
#include "platform/watcher.h"

#include "base/unique_fd.h"
#include "platform/system_calls.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace velnor::platform {

namespace fs = std::filesystem;

namespace {

using base::UniqueFd;

constexpr std::uint32_t kEventMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// The two halves of a rename are usually adjacent but may be split across
// reads; wait this long for the second half before calling it a move out.
constexpr int kMovePairWaitMs = 10;

bool is_within(const fs::path& path, const fs::path& folder) {
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end();
}

std::string os_error_text(int err) {
    if (err == ENOSPC) return kWatchLimitText;
    return std::strerror(err);
}

}  // namespace

class Watcher::Impl {
public:
    Impl(UniqueFd inotify, UniqueFd wake, WatchSink sink)
        : inotify_(std::move(inotify)), wake_(std::move(wake)), sink_(std::move(sink)) {
        thread_ = std::thread([this] { run(); });
    }

    ~Impl() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }

    std::expected<void, std::string> watch_recursive(const fs::path& root) {
        std::vector<WatchEvent> unused;
        std::lock_guard lock(mutex_);
        root_ = root;
        if (auto watched = watch_one(root); !watched && watched.error() != ENOSPC) {
            return std::unexpected(os_error_text(watched.error()) + ": " + root.string());
        } else if (watched) {
            add_children(root, /*report=*/false, unused);
        }
        return {};
    }

    std::vector<fs::path> unwatched() const {
        std::lock_guard lock(mutex_);
        return unwatched_list();
    }

    std::vector<fs::path> retry_unwatched() {
        std::vector<WatchEvent> unused;
        std::lock_guard lock(mutex_);
        // A folder that fails now for another reason (gone, no longer a
        // folder) has nothing left to watch.
        for (const auto& folder : std::exchange(unwatched_, {})) add_tree(folder, /*report=*/false, unused);
        return unwatched_list();
    }

    bool alive() const { return alive_.load(); }

private:
    struct PendingMove {
        std::uint32_t cookie;
        fs::path path;
        bool is_folder;
    };

    // One folder's own watch (through a link only for the root); the error
    // is the errno. A folder the limit keeps out is listed for a later try.
    std::expected<int, int> watch_one(const fs::path& folder) {
        const bool is_root = folder == root_;
        const int wd = sys().inotify_add_watch(inotify_.get(), folder.c_str(), is_root ? kEventMask : kEventMask | IN_DONT_FOLLOW);
        if (wd < 0) {
            const int error = errno;
            if (error == ENOSPC) unwatched_.insert(folder);
            return std::unexpected(error);
        }
        watches_[wd] = folder;
        unwatched_.erase(folder);
        if (is_root) root_wd_ = wd;
        return wd;
    }

    // Watches `folder` itself and then its contents. False when the watch
    // limit kept out this folder or one below it; the others are watched.
    bool add_tree(const fs::path& folder, bool report, std::vector<WatchEvent>& out) {
        if (auto watched = watch_one(folder); !watched) {
            return watched.error() != ENOSPC;  // gone again or unreadable: nothing to follow there
        }
        return add_children(folder, report, out);
    }

    // Folders created between the parent's event and our new watch produce
    // no events of their own, so what the listing finds is reported as created.
    bool add_children(const fs::path& folder, bool report, std::vector<WatchEvent>& out) {
        bool complete = true;
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path child = it->path();
            if (report) out.push_back(make_event(EventKind::create, EventDetail::none, {child}));
            std::error_code status_ec;
            if (it->symlink_status(status_ec).type() == fs::file_type::directory) {
                complete = add_tree(child, report, out) && complete;
            }
        }
        return complete;
    }

    // Events were lost: folders made meanwhile have no watch, folders moved
    // carry old paths, folders gone may still hold theirs. A watch asked for
    // again keeps its descriptor, so the walk rebuilds the table in place.
    void rewatch_all() {
        if (root_.empty()) return;
        auto before = std::exchange(watches_, {});
        unwatched_.clear();
        root_wd_.reset();
        std::vector<WatchEvent> unused;
        add_tree(root_, /*report=*/false, unused);
        for (const auto& [wd, path] : before) {
            if (!watches_.contains(wd)) ::inotify_rm_watch(inotify_.get(), wd);
        }
    }

    // Listed in path order, a folder right before what lies below it, so
    // one pass drops what another entry already covers.
    std::vector<fs::path> unwatched_list() const {
        std::vector<fs::path> folders;
        for (const auto& folder : unwatched_) {
            if (!folders.empty() && is_within(folder, folders.back())) continue;
            folders.push_back(folder);
        }
        return folders;
    }

    static WatchEvent make_event(EventKind kind, EventDetail detail, std::vector<fs::path> paths) {
        return WatchEvent{kind, detail, std::move(paths), std::chrono::system_clock::now()};
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const bool pending = has_pending_move();
            const int ready = ::poll(fds, 2, pending ? kMovePairWaitMs : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return end_on({std::string("inotify poll: ") + std::strerror(errno)});
            if (fds[1].revents & POLLIN) return;

            std::vector<WatchEvent> events;
            std::vector<std::string> errors;
            if (ready == 0) {
                std::lock_guard lock(mutex_);
                settle_pending_move(events, errors);
            } else if (fds[0].revents & POLLIN) {
                const ssize_t length = sys().read(inotify_.get(), buffer, sizeof buffer);
                if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (length <= 0) {
                    const int error = length == 0 ? EIO : errno;
                    return end_on({std::string("inotify read: ") + std::strerror(error)});
                }
                std::lock_guard lock(mutex_);
                for (ssize_t offset = 0; offset < length;) {
                    const auto* record = reinterpret_cast<const inotify_event*>(buffer + offset);
                    translate(*record, events, errors);
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + record->len);
                }
            }
            deliver(std::move(events), std::move(errors));
        }
    }

    // The thread cannot go on: whoever learns of the error finds it dead.
    void end_on(std::string error) {
        alive_ = false;
        deliver({}, {std::move(error)});
    }

    bool has_pending_move() {
        std::lock_guard lock(mutex_);
        return pending_move_.has_value();
    }

    // A sink that throws loses that one record; the thread goes on watching.
    void deliver(std::vector<WatchEvent> events, std::vector<std::string> errors) {
        for (auto& error : errors) {
            try {
                sink_.error(std::move(error));
            } catch (...) {
            }
        }
        for (auto& event : events) {
            try {
                sink_.event(std::move(event));
            } catch (...) {
            }
        }
    }

    void translate(const inotify_event& record, std::vector<WatchEvent>& out,
                   std::vector<std::string>& errors) {
        if (record.mask & IN_Q_OVERFLOW) {
            settle_pending_move(out, errors);
            rewatch_all();
            errors.emplace_back(kQueueOverflowText);
            return;
        }
        const bool second_half = (record.mask & IN_MOVED_TO) && pending_move_ &&
                                 pending_move_->cookie == record.cookie;
        // Settled before the lookup: records from a folder that just left
        // the tree must find its watches gone.
        if (!second_half) settle_pending_move(out, errors);

        const auto found = watches_.find(record.wd);
        if (found == watches_.end()) return;
        if (record.mask & IN_IGNORED) {
            watches_.erase(found);
            return;
        }
        const fs::path folder = found->second;
        const fs::path path = record.len > 0 ? folder / record.name : folder;
        const bool is_folder = record.mask & IN_ISDIR;

        if (second_half) {
            PendingMove from = std::move(*pending_move_);
            pending_move_.reset();
            out.push_back(make_event(EventKind::modify, EventDetail::name, {from.path, path}));
            if (is_folder) {
                rename_watches(from.path, path);
                // A watch asked for under the old name while the move was under
                // way was never made: whatever below is not watched yet is now.
                // The rename event itself stands for what lies below.
                std::vector<WatchEvent> below;
                if (!add_tree(path, /*report=*/false, below)) errors.emplace_back(kWatchLimitText);
            }
        } else if (record.mask & IN_MOVED_TO) {
            out.push_back(make_event(EventKind::create, EventDetail::none, {path}));
            if (is_folder) follow_new_folder(path, out, errors);
        } else if (record.mask & IN_MOVED_FROM) {
            pending_move_ = PendingMove{record.cookie, path, is_folder};
        } else if (record.mask & IN_CREATE) {
            out.push_back(make_event(EventKind::create, EventDetail::none, {path}));
            if (is_folder) follow_new_folder(path, out, errors);
        } else if (record.mask & IN_MODIFY) {
            out.push_back(make_event(EventKind::modify, EventDetail::data, {path}));
        } else if (record.mask & IN_ATTRIB) {
            out.push_back(make_event(EventKind::modify, EventDetail::metadata, {path}));
        } else if (record.mask & IN_CLOSE_WRITE) {
            out.push_back(make_event(EventKind::access, EventDetail::close_write, {path}));
        } else if (record.mask & IN_DELETE) {
            out.push_back(make_event(EventKind::remove, EventDetail::none, {path}));
        } else if ((record.mask & IN_DELETE_SELF) && root_wd_ == record.wd) {
            out.push_back(make_event(EventKind::remove, EventDetail::none, {path}));
        }
    }

    void follow_new_folder(const fs::path& folder, std::vector<WatchEvent>& out,
                           std::vector<std::string>& errors) {
        if (!add_tree(folder, /*report=*/true, out)) errors.emplace_back(kWatchLimitText);
    }

    // A first half of a rename with no second half: the entry left the tree.
    void settle_pending_move(std::vector<WatchEvent>& out, std::vector<std::string>&) {
        if (!pending_move_) return;
        PendingMove from = std::move(*pending_move_);
        pending_move_.reset();
        if (from.is_folder) forget_watches(from.path);
        out.push_back(make_event(EventKind::remove, EventDetail::none, {from.path}));
    }

    void rename_watches(const fs::path& from, const fs::path& to) {
        const auto renamed = [&](const fs::path& path) {
            return path == from ? to : to / path.lexically_relative(from);
        };
        for (auto& [wd, path] : watches_) {
            if (is_within(path, from)) path = renamed(path);
        }
        std::set<fs::path> unwatched;
        for (const auto& folder : unwatched_) unwatched.insert(is_within(folder, from) ? renamed(folder) : folder);
        unwatched_ = std::move(unwatched);
    }

    void forget_watches(const fs::path& folder) {
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (is_within(it->second, folder)) {
                ::inotify_rm_watch(inotify_.get(), it->first);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(unwatched_, [&](const fs::path& path) { return is_within(path, folder); });
    }

    UniqueFd inotify_;
    UniqueFd wake_;
    WatchSink sink_;
    mutable std::mutex mutex_;  // the watch table, the folders kept out, the pending half of a rename
    std::unordered_map<int, fs::path> watches_;
    std::set<fs::path> unwatched_;
    fs::path root_;
    std::optional<int> root_wd_;
    std::optional<PendingMove> pending_move_;
    std::atomic<bool> alive_{true};
    std::thread thread_;
};

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::create(WatchSink sink) {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>(std::move(inotify), std::move(wake), std::move(sink));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("watcher thread: ") + error.what());
    }
    return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() = default;

std::expected<void, std::string> Watcher::watch_recursive(const fs::path& root) {
    return impl_->watch_recursive(root);
}

std::vector<fs::path> Watcher::unwatched() const { return impl_->unwatched(); }

std::vector<fs::path> Watcher::retry_unwatched() { return impl_->retry_unwatched(); }

bool Watcher::alive() const { return impl_->alive(); }

}  // namespace velnor::platform
