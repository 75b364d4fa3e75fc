// plugin:path: the user's folders and the page's path arithmetic.
#include <glib.h>

#include <filesystem>

#include "framework/areas/table_area.h"

namespace velnor::fw {

PluginPtr make_path_area() {
    namespace fs = std::filesystem;
    // Reads the optional "path" argument (empty when absent) as a filesystem path; TRY hands any
    // argument error back as the handler's result.
    auto path_of = [](const InvokeRequest& r) -> std::expected<fs::path, std::string> {
        return fs::path(TRY(string_arg(r, "path", "")));
    };
    // Each entry maps a command name to its handler; handlers return a JSON-convertible value or a
    // failure.
    return std::make_unique<TableArea>("path", std::map<std::string, Handler>{
        {"resolve_directory", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             // Directory numbers follow the page bindings' BaseDirectory enum.
             std::int64_t which = TRY(integer_arg(r, "directory", 0));
             fs::path base;
             switch (which) {
                 // The special-directory lookup can return null, which `?:` turns into an empty
                 // path that the check after the switch reports as unknown.
                 case 1: base = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC) ?: ""; break;
                 case 2: base = g_get_user_cache_dir(); break;
                 case 3: base = g_get_user_config_dir(); break;
                 case 4: base = g_get_user_data_dir(); break;
                 case 5: base = g_get_user_data_dir(); break;
                 case 6: base = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP) ?: ""; break;
                 case 7: base = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS) ?: ""; break;
                 case 8: base = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD) ?: ""; break;
                 case 11: base = g_get_home_dir(); break;
                 case 13: base = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES) ?: ""; break;
                 case 17: base = g_get_tmp_dir(); break;
                 case 18: base = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS) ?: ""; break;
                 // Uses the sibling of the app's data directory named by the app identifier.
                 case 20: base = c.app_data_dir().parent_path() / c.identifier(); break;
                 case 21: base = fs::path(g_get_user_config_dir()) / c.identifier(); break;
                 case 22: base = fs::path(g_get_user_data_dir()) / c.identifier(); break;
                 case 23: base = fs::path(g_get_user_cache_dir()) / c.identifier(); break;
                 default: return fail("unknown path");
             }
             // Catches special directories that are not set for this user.
             if (base.empty()) return fail("unknown path");
             std::string sub = TRY(string_arg(r, "path", ""));
             // An empty "path" returns the base alone. Otherwise `/` appends it, so base "/home/u"
             // with "a/b" gives "/home/u/a/b", while an absolute sub such as "/etc" replaces the
             // base entirely.
             return (sub.empty() ? base : base / sub).string();
         }},
        {"resolve", [](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // Starts from the process's current directory. With cwd "/w" and paths ["a", "../b"],
             // the result is "/w/a/../b", which normalizes to "/w/b".
             fs::path out = fs::current_path();
             for (const auto& p : TRY(strings_arg(r, "paths"))) out /= p;
             return out.lexically_normal().string();
         }},
        {"normalize", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             return TRY(path_of(r)).lexically_normal().string();
         }},
        {"join", [](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // Starts empty, so with no paths the result is an empty string.
             fs::path out;
             for (const auto& p : TRY(strings_arg(r, "paths"))) out /= p;
             return out.lexically_normal().string();
         }},
        {"dirname", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // "a/b.txt" gives "a", and a bare "b.txt" gives "".
             return TRY(path_of(r)).parent_path().string();
         }},
        {"extname", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // The extension keeps its leading dot, which substr(1) drops: "x.tar.gz" gives "gz".
             // A name like ".bashrc" has no extension and fails.
             std::string ext = TRY(path_of(r)).extension().string();
             if (ext.empty()) return fail("the path has no extension");
             return ext.substr(1);
         }},
        {"basename", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             std::string name = TRY(path_of(r)).filename().string();
             std::string ext = TRY(string_arg(r, "ext", ""));
             // Strips the suffix only when it matches, so "b.txt" with ".txt" gives "b".
             if (!ext.empty() && name.ends_with(ext)) name.resize(name.size() - ext.size());
             return name;
         }},
        {"is_absolute", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             return TRY(path_of(r)).is_absolute();
         }},
    });
}

}  // namespace velnor::fw
