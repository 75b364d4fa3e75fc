#pragma once
// What the page may hand over at once. A desktop shows short texts, small
// menus and a few tray icons, and the main thread must build whatever it is
// given in a moment: every call, text, menu and icon is held to these, and
// anything beyond is refused with its reason where it is handed over, before
// anything of it is kept.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velnor::fw {

// One call's JSON text, as the page's bridge posts it. Far above any call of
// the program (a file goes to the service by reference, not through a call;
// a request body of 36 MiB fits as base64, an image file of 8 MiB as an
// array of numbers), yet small enough that the call costs the program a
// few hundred megabytes at most while it is read.
inline constexpr size_t kMaxCallBytes = size_t{48} << 20;
// A larger call crosses from the page in parts of at most this many UTF-16
// units, one message each: the web view converts each message's text on the
// main thread, about 10 to 30 ms for a part of this size.
inline constexpr size_t kCallPartUnits = size_t{512} << 10;
// What the parts of large calls still arriving may hold in all.
inline constexpr size_t kMaxArrivingBytes = 2 * kMaxCallBytes;
// What one call's parsed value may cost in memory, as the parse counts it.
// An array of 1,024 numbers 0 to 255 or more is read straight into bytes
// (one byte each, not a JSON value of 16 bytes and more).
inline constexpr size_t kMaxCallValueBytes = size_t{96} << 20;
inline constexpr size_t kLeastPackedBytes = 1024;

inline constexpr size_t kMaxLabelBytes = 256;     // a menu item's text, a tray icon's title
inline constexpr size_t kMaxTooltipBytes = 1024;  // a tray icon's tooltip
inline constexpr size_t kMaxIdBytes = 256;        // a menu item's or a tray icon's id
inline constexpr size_t kMaxAcceleratorBytes = 64;
inline constexpr size_t kMaxMenuItems = 250;      // the items of one menu or submenu
// Every item a menu shows, counted down through its submenus: a submenu that
// is in the menu in three places counts three times.
inline constexpr size_t kMaxMenuTotalItems = 1000;
// Levels from a menu down to its deepest item.
inline constexpr int kMaxMenuDepth = 16;
// Tray icons the page may have at once, beside the program's own: a panel
// shows a row of a few icons, and each is an item the host keeps and draws.
inline constexpr size_t kMaxPageTrayIcons = 16;

// A notification's title is one line of a bubble; its body a few short
// paragraphs (a bubble shows the start of them); its icon a name or a path.
inline constexpr size_t kMaxNotificationTitleBytes = 256;
inline constexpr size_t kMaxNotificationBodyBytes = 4096;
inline constexpr size_t kMaxNotificationIconBytes = 4096;

// Null when `text` is UTF-8 without NULs and at most `max_bytes` long; else
// the error, naming `what` ("a menu item's text").
std::expected<void, std::string> check_text(std::string_view what, std::string_view text, size_t max_bytes);
// At most `max_bytes` of `text`, cut at a character's start: for echoing the
// page's input in an error.
std::string quoted_prefix(std::string_view text, size_t max_bytes = 40);

}  // namespace velnor::fw
