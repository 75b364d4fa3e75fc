// Key-value stores of the page (plugin:store|…), one JSON object per file in
// the application data folder, written pretty-printed with a two-space indent.
// A store is opened once per file and serves under one id for the whole run;
// changes reach the file only on save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "framework/plugins/args.h"
#include "framework/plugins/plugins.h"
#include "platform/private_files.h"

namespace velnor::fw {

namespace {

using namespace plugins;
namespace fs = std::filesystem;

// One open store: the folder to create on save, the resolved file, and the live object that edits
// change.
struct Store {
    fs::path data_dir;
    fs::path file;
    std::mutex mutex;  // guards data
    Json data = Json::object();
};

// Resolves a relative store name under the data folder; both sides are canonicalised so ".." and
// existing symlinks are followed before the containment test.
std::expected<fs::path, std::string> resolve_in(const fs::path& data_dir, const std::string& name) {
    auto refuse = [&] { return std::unexpected(fmt::format("store path not allowed: {}", name)); };
    fs::path relative(name);
    if (name.empty() || name.find('\0') != std::string::npos || relative.is_absolute()) return refuse();
    std::error_code ec;
    fs::path root = fs::weakly_canonical(data_dir, ec);
    if (ec) return refuse();
    fs::path file = fs::weakly_canonical(root / relative, ec);
    if (ec) return refuse();
    // mismatch compares path components: all of root must prefix file, with at least one more
    // left. Root /d and name "../x" give /x and are refused at "x"; name "." gives /d itself and
    // is refused too.
    auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (root_end != root.end() || file_at == file.end()) return refuse();
    return file;
}

// The file names who is signed in: only its owner reads it.
std::expected<Json, std::string> read_store_file(const fs::path& file) {
    // Only a missing file opens as an empty store; any other open failure is an error, so an
    // unreadable file is never taken for an empty one.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::error_code ec;
        if (!fs::exists(file, ec)) return Json::object();
        return std::unexpected(fmt::format("store {}: cannot read the file", file.filename().string()));
    }
    platform::tighten_to_owner(fd);
    std::string text;
    char buffer[16384];
    ssize_t got = 0;
    // Reads to end of file, retrying on EINTR; got ends as 0 at the end or negative on a real
    // error, which the check after close turns into a refusal.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (got < 0) return std::unexpected(fmt::format("store {}: cannot read the file", file.filename().string()));
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // bad JSON reaches the refusal below instead of throwing.
    Json data = Json::parse(text, nullptr, false);
    // A file we cannot read as an object is kept as it is, never overwritten by an empty store.
    if (!data.is_object())
        return std::unexpected(fmt::format("store {}: the file does not hold a JSON object", file.filename().string()));
    return data;
}

std::expected<void, std::string> write_store_file(const fs::path& data_dir, const fs::path& file, const Json& data) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("store {}: cannot write the file: {}", file.filename().string(), why));
    };
    if (std::error_code ec = platform::make_private_folder(data_dir); ec) return fail(ec.message());
    std::error_code ec;
    // Adds any subfolders the name included, e.g. "sub/a.json".
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(ec.message());
    fs::path temporary = file;
    // The temporary sits beside the file, so the rename stays within one folder and filesystem and
    // replaces the file atomically.
    temporary += ".tmp";
    {
        // O_NOFOLLOW makes the open fail when the temporary's name is a symbolic link; mode 0600
        // applies only to a newly created file.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail("write failed");
        // One left from before may have had wider rights: the rename keeps the temporary's.
        ::fchmod(fd, 0600);
        // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing.
        const std::string text = data.dump(2, ' ', false, Json::error_handler_t::replace);
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            written += static_cast<std::size_t>(put);
        }
        // Short writes and close errors both fail the save, leaving the old file as it was.
        const bool closed = ::close(fd) == 0;
        if (written < text.size() || !closed) return fail("write failed");
    }
    // The old file stays whole until the new one is complete.
    fs::rename(temporary, file, ec);
    if (ec) return fail(ec.message());
    return {};
}

// Keeps open stores keyed by id and by resolved file; load and get_store take a path, every other
// command takes the rid that load returned.
class StorePlugin final : public Plugin {
public:
    std::string_view name() const override { return "store"; }

    void invoke(PluginHost& host, InvokeRequest request, Reply reply) override {
        auto result = run(host, request);
        if (result) reply(std::move(*result));
        else reply(std::unexpected(Json(std::move(result.error()))));
    }

private:
    std::expected<Json, std::string> run(PluginHost& host, const InvokeRequest& request) {
        const std::string& command = request.command;
        if (command == "load" || command == "get_store") {
            auto path = string_arg(request, "path");
            if (!path) return std::unexpected(path.error());
            auto file = resolve_in(host.app_data_dir(), *path);
            if (!file) return std::unexpected(file.error());
            return command == "load" ? load(host.app_data_dir(), *file) : opened(*file);
        }
        // Any other command, even an unknown one, first needs a known rid; unknown commands are
        // then rejected in edit.
        auto rid = integer_arg(request, "rid");
        if (!rid) return std::unexpected(rid.error());
        auto store = find(*rid);
        if (!store) return std::unexpected(fmt::format("store: no store with id {}", *rid));
        if (command == "save") return save(*store);
        if (command == "reload") return reload(*store);
        return edit(*store, request);
    }

    std::expected<Json, std::string> load(const fs::path& data_dir, const fs::path& file) {
        std::lock_guard lock(table_mutex_);
        // Loading a file already open returns its id without rereading; different names resolving
        // to one file share a store, since the key is canonical.
        if (auto it = by_file_.find(file); it != by_file_.end()) return Json(it->second);
        auto data = read_store_file(file);
        if (!data) return std::unexpected(data.error());
        auto store = std::make_shared<Store>();
        store->data_dir = data_dir;
        store->file = file;
        store->data = std::move(*data);
        // Ids start at 1 and this class never removes a store, so an id stays valid for the run.
        std::int64_t rid = next_rid_++;
        stores_[rid] = std::move(store);
        by_file_[file] = rid;
        return Json(rid);
    }

    // Null when the file has not been loaded; never reads the disk.
    std::expected<Json, std::string> opened(const fs::path& file) {
        std::lock_guard lock(table_mutex_);
        auto it = by_file_.find(file);
        return it == by_file_.end() ? Json() : Json(it->second);
    }

    static std::expected<Json, std::string> save(Store& store) {
        // Copying under the lock and writing outside it keeps edits unblocked during disk I/O; an
        // edit made meanwhile is left for the next save.
        Json copy;
        {
            std::lock_guard lock(store.mutex);
            copy = store.data;
        }
        auto written = write_store_file(store.data_dir, store.file, copy);
        if (!written) return std::unexpected(written.error());
        return Json();
    }

    // The file is read before the lock is taken; on a read or parse failure the data in memory is
    // kept.
    static std::expected<Json, std::string> reload(Store& store) {
        auto data = read_store_file(store.file);
        if (!data) return std::unexpected(data.error());
        std::lock_guard lock(store.mutex);
        store.data = std::move(*data);
        return Json();
    }

    static std::expected<Json, std::string> edit(Store& store, const InvokeRequest& request) {
        const std::string& command = request.command;
        auto key = [&]() { return string_arg(request, "key"); };
        std::lock_guard lock(store.mutex);
        Json& data = store.data;
        if (command == "get") {
            auto k = key();
            if (!k) return std::unexpected(k.error());
            auto it = data.find(*k);
            // A stored null answers [null, true], so it is told apart from a missing key.
            return it == data.end() ? Json::array({nullptr, false}) : Json::array({*it, true});
        }
        if (command == "set") {
            auto k = key();
            if (!k) return std::unexpected(k.error());
            // Without a "value" argument the key holds null.
            data[*k] = request.args.value("value", Json());
            return Json();
        }
        if (command == "delete") {
            auto k = key();
            if (!k) return std::unexpected(k.error());
            return Json(data.erase(*k) > 0);
        }
        if (command == "has") {
            auto k = key();
            if (!k) return std::unexpected(k.error());
            return Json(data.contains(*k));
        }
        if (command == "clear" || command == "reset") {
            // No defaults are configured, so a reset empties the store as well.
            data = Json::object();
            return Json();
        }
        if (command == "length") return Json(data.size());
        if (command != "keys" && command != "values" && command != "entries")
            return std::unexpected(fmt::format("plugin:store|{} is not a command of this plugin", command));
        Json list = Json::array();
        for (const auto& [k, v] : data.items()) {
            if (command == "keys") list.push_back(k);
            else if (command == "values") list.push_back(v);
            else list.push_back(Json::array({k, v}));
        }
        return list;
    }

    // The shared pointer lets the caller use the store after the table lock is released.
    std::shared_ptr<Store> find(std::int64_t rid) {
        std::lock_guard lock(table_mutex_);
        auto it = stores_.find(rid);
        return it == stores_.end() ? nullptr : it->second;
    }

    std::mutex table_mutex_;  // guards the three below
    std::map<std::int64_t, std::shared_ptr<Store>> stores_;
    // Resolved file to id, for reuse by load and lookup by get_store.
    std::map<fs::path, std::int64_t> by_file_;
    std::int64_t next_rid_ = 1;
};

}  // namespace

// Each plugin instance has its own table, so ids are per instance.
PluginPtr make_store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace velnor::fw
