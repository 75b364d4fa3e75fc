// Reading the local files the page may see (plugin:fs|…): paths admitted by
// the capability's file scope or picked by the user in a dialog this run.
// File contents are read on a task of their own, off the main thread.
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "framework/plugins/args.h"
#include "framework/plugins/base64.h"
#include "framework/plugins/file_source.h"
#include "framework/plugins/path_scope.h"
#include "framework/plugins/plugins.h"
#include "runtime/spawn.h"

namespace velnor::fw {

namespace {

using namespace plugins;
namespace fs = std::filesystem;

// `shown` is the page's own spelling of the path, so errors never reveal the resolved path.
std::expected<std::string, std::string> read_whole(const fs::path& file, std::string_view shown) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("failed to open file at path: {}", shown));
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::unexpected(fmt::format("failed to read file at path: {}", shown));
    return std::move(bytes).str();
}

// Lines are split on "\n" with one trailing "\r" dropped. A final newline adds no empty line:
// "a\r\n\nb\n" gives ["a", "", "b"], and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(lossy_utf8(line));
        start = end + 1;
    }
    return lines;
}

// The lines of one file, with `next` as the index of the next line to hand out.
struct LineReader {
    std::vector<std::string> lines;
    std::size_t next = 0;
};

// Open line readers; shared with the reading tasks, which may outlive the plugin.
struct LineReaders {
    std::mutex mutex;  // guards the two below
    std::map<std::int64_t, LineReader> open;
    std::int64_t next_rid = 1;
};

class FsPlugin final : public Plugin {
public:
    explicit FsPlugin(std::shared_ptr<FileScope> files) : files_(std::move(files)) {}

    std::string_view name() const override { return "fs"; }

    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        const std::string& command = request.command;
        // This command carries a `rid` instead of a path, so it is answered before any path is
        // parsed or checked.
        if (command == "read_text_file_lines_next") return reply(next_line(request));
        auto path = string_arg(request, "path");
        if (!path) return reply(std::unexpected(Json(path.error())));
        // A dropped file is known to the page by its exact file: URI.
        if (path->starts_with("file:")) {
            auto local = file_reference_path(*path);
            if (!local) return reply(std::unexpected(Json(path_refusal(lossy_utf8(*path)))));
            *path = local->string();
        }
        // Every later command works on the canonical path returned here; the given spelling is
        // kept only for messages and for `exists`.
        auto target = admitted(request, *path);
        if (!target) return reply(std::unexpected(Json(target.error())));
        if (command == "exists") {
            // Asked of the path as given: a spelling whose missing folder is
            // followed by ".." names nothing, though it is judged as its neighbour.
            std::error_code ec;
            return reply(Json(fs::exists(*target, ec) && fs::exists(fs::path(*path), ec)));
        }
        if (command == "mkdir") return reply(make_folder(request, *target));
        if (command == "read_dir") return reply(list_folder(*target, *path));
        if (command == "read_file" || command == "read_text_file" || command == "read_text_file_lines")
            return read(command, *target, *path, std::move(reply));
        reply(std::unexpected(Json(fmt::format("plugin:fs|{} is not a command of this plugin", command))));
    }

private:
    // The global and command scopes are merged. A path matching any deny pattern is refused, even
    // if the user picked it in a dialog. Otherwise it passes if an allow pattern or the dialog
    // scope admits it.
    std::expected<fs::path, std::string> admitted(const InvokeRequest& request, const std::string& path) {
        auto canonical = canonical_path(path);
        if (!canonical) return std::unexpected(canonical.error());
        Scope scope = request.global_scope;
        scope.allow.insert(scope.allow.end(), request.command_scope.allow.begin(), request.command_scope.allow.end());
        scope.deny.insert(scope.deny.end(), request.command_scope.deny.begin(), request.command_scope.deny.end());
        // The deny list is tested by passing it as the allow list of a scope with nothing denied.
        bool denied = path_admitted(Scope{scope.deny, {}}, *canonical);
        if (!denied && (path_admitted(scope, *canonical) || files_->admits(*canonical))) return *canonical;
        return std::unexpected(path_refusal(path));
    }

    void read(const std::string& command, const fs::path& file, const std::string& shown, Reply reply) {
        // The task copies everything it uses and holds `readers_` by shared_ptr, so it needs
        // nothing from the plugin once spawned. "read_file" answers base64, "read_text_file"
        // answers lossy UTF-8 text, and the lines command answers a new reader id.
        runtime::spawn([readers = readers_, command, file, shown, reply = std::move(reply)] {
            auto bytes = read_whole(file, shown);
            if (!bytes) return reply(std::unexpected(Json(bytes.error())));
            if (command == "read_file") return reply(Json{{"base64", base64_encode(*bytes)}});
            if (command == "read_text_file") return reply(Json(lossy_utf8(*bytes)));
            std::unique_lock lock(readers->mutex);
            std::int64_t rid = readers->next_rid++;
            readers->open[rid] = LineReader{lines_of(*bytes), 0};
            lock.unlock();
            reply(Json(rid));
        });
    }

    // For a file of lines ["a"], successive calls give ["a", false], then [null, true]; that last
    // call removes the reader, so a further call is answered "no line reader".
    InvokeResult next_line(const InvokeRequest& request) {
        auto rid = integer_arg(request, "rid");
        if (!rid) return std::unexpected(Json(rid.error()));
        std::lock_guard lock(readers_->mutex);
        auto it = readers_->open.find(*rid);
        if (it == readers_->open.end()) return std::unexpected(Json(fmt::format("fs: no line reader with id {}", *rid)));
        LineReader& reader = it->second;
        if (reader.next >= reader.lines.size()) {
            readers_->open.erase(it);
            return Json::array({nullptr, true});
        }
        return Json::array({reader.lines[reader.next++], false});
    }

    static InvokeResult make_folder(const InvokeRequest& request, const fs::path& folder) {
        const Json options = request.args.value("options", Json::object());
        // Only `recursive` being exactly true creates missing parent folders as well.
        bool recursive = options.is_object() && options.value("recursive", Json(false)) == Json(true);
        std::error_code ec;
        if (recursive) fs::create_directories(folder, ec);
        else fs::create_directory(folder, ec);
        if (ec) return std::unexpected(Json(fmt::format("failed to create directory at path: {}: {}", folder.string(), ec.message())));
        return Json();
    }

    static InvokeResult list_folder(const fs::path& folder, const std::string& shown) {
        std::error_code ec;
        Json entries = Json::array();
        // A failure while iterating discards the entries gathered so far and answers an error.
        // Errors reading one entry's kind are ignored. `is_directory` follows links, so a link to
        // a folder reports both isDirectory and isSymlink.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            entries.push_back({{"name", lossy_utf8(it->path().filename().string())},
                               {"isDirectory", it->is_directory(kind)},
                               {"isFile", it->is_regular_file(kind)},
                               {"isSymlink", it->is_symlink(kind)}});
        }
        if (ec) return std::unexpected(Json(fmt::format("failed to read directory at path: {}: {}", shown, ec.message())));
        return entries;
    }

    std::shared_ptr<FileScope> files_;
    // Reader ids count from 1 for each plugin instance.
    std::shared_ptr<LineReaders> readers_ = std::make_shared<LineReaders>();
};

}  // namespace

PluginPtr make_fs_plugin(std::shared_ptr<FileScope> files) { return std::make_unique<FsPlugin>(std::move(files)); }
PluginPtr make_fs_plugin() { return make_fs_plugin(run_file_scope()); }

}  // namespace velnor::fw
