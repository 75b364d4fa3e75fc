// plugin:tray: the page's view of tray icons, by id. The page finds any icon
// but changes and removes only those it made: the application's own icon
// holds the only way out of the program ("Esci"), and its menu, image, texts,
// visibility and clicks stay as the application built them.
#include "framework/areas/page_menu.h"
#include "framework/areas/table_area.h"

namespace velnor::fw {

namespace {

// Looks under "rid" only when the args carry a string there and falls back to "id" otherwise, so a
// call with a string "rid" and an "id" uses the rid.
std::expected<std::string, std::string> tray_id_arg(const InvokeRequest& r) {
    return string_arg(r, r.args.value("rid", Json(nullptr)).is_string() ? "rid" : "id", "");
}

// Only a real JSON boolean passes. A missing key reads as null, and a number or the text "true" is
// refused rather than converted. The error names both the key and the command.
std::expected<bool, std::string> bool_arg(const InvokeRequest& r, const char* key, const char* command) {
    Json value = r.args.value(key, Json(nullptr));
    if (!value.is_boolean()) return std::unexpected(std::string("invalid args `") + key + "` for command `" + command + "`");
    return value.get<bool>();
}

// A page menu on the tray (it follows the menu's later changes), or with null
// the menu the icon was built with.
std::expected<void, std::string> set_page_menu(AppCore& c, TrayIcon& tray, const Json& ref) {
    // shown.trays ties a tray id to the page menu node it follows; refresh_now rebuilds the tray's
    // menu from that node whenever the page menus are refreshed.
    auto& trays = page_menus().shown.trays;
    // Null first drops the link, so no later refresh puts the page menu back, and then restores
    // the menu the icon was built with.
    if (ref.is_null()) {
        trays.erase(tray.id());
        return tray.restore_built_menu();
    }
    // The reference may be a bare rid or an array led by the rid, so [7, "x"] looks up 7. An empty
    // array is kept whole and then fails the number test below.
    Json rid = ref.is_array() && !ref.empty() ? ref[0] : ref;
    // Only an unsigned JSON number is looked up. A negative or fractional rid, text or an empty
    // array all end in "no menu with rid".
    auto it = rid.is_number_unsigned() ? page_menus().nodes.find(rid.get<uint64_t>()) : page_menus().nodes.end();
    if (it == page_menus().nodes.end()) return std::unexpected(std::string("no menu with rid ") + rid.dump());
    // Nodes whose has_children is false are refused, since a tray menu is built only from a node's
    // children (see tray_menu_of).
    if (!it->second->has_children()) return std::unexpected(std::string("only a menu or a submenu can be a tray's menu"));
    // The link is recorded by tray id, so a later refresh finds the node again and follows its
    // changes.
    trays[tray.id()] = it->second;
    return tray.set_menu(tray_menu_of(c, it->second));
}

// An empty result from image_arg gives the tray back the icon it was built with; a failing
// argument stops here through TRY.
std::expected<void, std::string> set_image(TrayIcon& tray, const Json& value) {
    auto icon = TRY(image_arg(value));
    if (!icon) return tray.restore_built_icon();
    return tray.set_icon(std::move(icon));
}

}  // namespace

// Only ids the page registered are removed; an application icon or an unknown id gives false and
// nothing changes. The menu link goes too, so refresh_now no longer touches the id.
bool remove_page_tray(AppCore& c, const std::string& id) {
    if (!page_resources().trays.erase(id)) return false;
    page_menus().shown.trays.erase(id);
    return remove_tray_icon(c.handle(), id);
}

PluginPtr make_tray_area() {
    using Body = std::function<std::expected<void, std::string>(AppCore&, TrayIcon&, const InvokeRequest&)>;
    // Wraps a body that changes an existing icon. It resolves the id, then fails for an unknown
    // icon and then for one the page did not make, before the body runs; success answers null.
    auto with_tray = [](Body body) -> Handler {
        return [body](AppCore& c, const InvokeRequest& r) -> InvokeResult {
            std::string id = TRY(tray_id_arg(r));
            TrayIcon* tray = find_tray_icon(c.handle(), id);
            if (!tray) return fail("tray icon not found: " + quoted_prefix(id));
            if (!page_resources().trays.contains(id))
                return fail("tray icon " + id + " belongs to the application; the page changes only the icons it made");
            if (auto done = body(c, *tray, r); !done) return fail(done.error());
            return Json(nullptr);
        };
    };
    return std::make_unique<TableArea>("tray", std::map<std::string, Handler>{
        {"new", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             // A missing "options" means an empty object, so a bare call makes an icon with a
             // generated id and the default icon.
             Json options = r.args.value("options", Json::object());
             if (!options.is_object()) return fail("invalid args `options` for command `new`");
             Json id_value = options.value("id", Json(nullptr));
             // The id may be absent or null, which means generated, but when given it must be
             // text.
             if (!id_value.is_null() && !id_value.is_string()) return fail("a tray icon's id must be text");
             // With no id given, the loop below counts up from the number of icons plus one until
             // "tray-N" is free. With two icons and "tray-3" taken, the new id is "tray-4". A
             // given id is kept as written.
             std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
             // A name of its own, also after icons made before were removed.
             for (size_t n = c.trays.size() + 1; !id_value.is_string() && (id.empty() || find_tray_icon(c.handle(), id)); ++n)
                 id = "tray-" + std::to_string(n);
             // Everything is checked before the icon is made: a refused call leaves no icon behind.
             if (page_resources().trays.size() >= kMaxPageTrayIcons)
                 return fail("the page may have at most " + std::to_string(kMaxPageTrayIcons) + " tray icons");
             // The id's length is checked against kMaxIdBytes here, also for a generated one,
             // still before the icon exists.
             if (auto ok = check_text("a tray icon's id", id, kMaxIdBytes); !ok) return fail(ok.error());
             // The title is only checked here and is applied after the icon is built.
             Json title = options.value("title", Json(nullptr));
             if (title.is_string())
                 if (auto ok = check_text("a tray icon's title", title.get_ref<const std::string&>(), kMaxLabelBytes); !ok)
                     return fail(ok.error());
             TrayIconBuilder builder(id);
             // A tooltip that is not text is left out without an error.
             if (options.contains("tooltip") && options["tooltip"].is_string()) builder.tooltip(options["tooltip"]);
             // A bad icon argument fails before building. An absent one falls back to the
             // application's default window icon.
             auto icon = image_arg(options.value("icon", Json(nullptr)));
             if (!icon) return fail(icon.error());
             builder.icon(*icon ? std::move(**icon) : c.context.default_window_icon);
             // Takes "showMenuOnLeftClick", or "menuOnLeftClick" when that is missing; a value
             // that is not boolean leaves the builder's default.
             if (Json left = options.value("showMenuOnLeftClick", options.value("menuOnLeftClick", Json(nullptr)));
                 left.is_boolean())
                 builder.show_menu_on_left_click(left.get<bool>());
             auto tray = builder.build(c.handle());
             if (!tray) return fail(tray.error());
             // The icon is recorded as the page's before the menu is attached, so that
             // remove_page_tray in the failure path below accepts it and takes the icon away
             // again.
             page_resources().trays.insert(id);
             if (Json menu = options.value("menu", Json(nullptr)); !menu.is_null())
                 if (auto set = set_page_menu(c, **tray, menu); !set) {
                     remove_page_tray(c, id);
                     return fail(set.error());
                 }
             // The title is set last and its result is ignored, so the new icon stays even when
             // the title cannot be set.
             if (title.is_string()) (void)(*tray)->set_title(title);
             // Answers a two-element array holding the id twice; tray_id_arg takes either "rid" or
             // "id", so either element addresses the icon.
             return Json::array({id, id});
         }},
        {"get_by_id", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             // Finds any icon, the application's too, and answers its id, or null when no icon has
             // that id.
             std::string id = TRY(string_arg(r, "id", ""));
             return find_tray_icon(c.handle(), id) ? Json(id) : Json(nullptr);
         }},
        {"remove_by_id", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             std::string id = TRY(string_arg(r, "id", ""));
             // An unknown id answers false rather than an error; only an application icon is
             // refused.
             if (!find_tray_icon(c.handle(), id)) return false;
             if (!page_resources().trays.contains(id))
                 return fail("tray icon " + id + " belongs to the application and stays");
             return remove_page_tray(c, id);
         }},
        {"set_icon", with_tray([](AppCore&, TrayIcon& t, const InvokeRequest& r) {
             // Null or an empty icon restores the built icon (see set_image).
             return set_image(t, r.args.value("icon", Json(nullptr)));
         })},
        {"set_menu", with_tray([](AppCore& c, TrayIcon& t, const InvokeRequest& r) {
             // Null restores the built menu; otherwise the page menu node is linked and followed.
             return set_page_menu(c, t, r.args.value("menu", Json(nullptr)));
         })},
        {"set_tooltip", with_tray([](AppCore&, TrayIcon& t, const InvokeRequest& r) -> std::expected<void, std::string> {
             return t.set_tooltip(TRY(string_arg(r, "tooltip", "")));
         })},
        {"set_title", with_tray([](AppCore&, TrayIcon& t, const InvokeRequest& r) -> std::expected<void, std::string> {
             return t.set_title(TRY(string_arg(r, "title", "")));
         })},
        {"set_visible", with_tray([](AppCore&, TrayIcon& t, const InvokeRequest& r) -> std::expected<void, std::string> {
             // "visible" must be a JSON boolean (see bool_arg).
             return t.set_visible(TRY(bool_arg(r, "visible", "set_visible")));
         })},
        // The item hands its pixels over the bus; there are no files to place.
        {"set_temp_dir_path", with_tray([](AppCore&, TrayIcon&, const InvokeRequest& r) -> std::expected<void, std::string> {
             // Only the argument's shape is checked, null or text, and nothing is stored.
             Json path = r.args.value("path", Json(nullptr));
             if (!path.is_null() && !path.is_string()) return std::unexpected(std::string("invalid args `path` for command `set_temp_dir_path`"));
             return {};
         })},
        // StatusNotifierItem has no template images: the host draws the pixels as they are.
        {"set_icon_as_template", with_tray([](AppCore&, TrayIcon&, const InvokeRequest& r) -> std::expected<void, std::string> {
             // The flag is checked, and then the call does nothing.
             TRY(bool_arg(r, "asTemplate", "set_icon_as_template"));
             return {};
         })},
        {"set_icon_with_as_template", with_tray([](AppCore&, TrayIcon& t, const InvokeRequest& r) -> std::expected<void, std::string> {
             // The flag is checked and dropped; the icon is then handled exactly as in set_icon.
             TRY(bool_arg(r, "asTemplate", "set_icon_with_as_template"));
             return set_image(t, r.args.value("icon", Json(nullptr)));
         })},
        {"set_show_menu_on_left_click", with_tray([](AppCore&, TrayIcon& t, const InvokeRequest& r) -> std::expected<void, std::string> {
             // "onLeft" must be a JSON boolean.
             return t.set_show_menu_on_left_click(TRY(bool_arg(r, "onLeft", "set_show_menu_on_left_click")));
         })},
    });
}

}  // namespace velnor::fw
