// Zooming the page from the keyboard, for windows whose configuration asks
// for it: Ctrl with + (or =) zooms in, with - out, with 0 back to 100 %.
// WebKitGTK has no such keys of its own, so without this nothing zooms.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "framework/app/app_core.h"

namespace velnor::fw {

namespace {

constexpr double kStep = 1.1;
constexpr double kMin = 0.3;
constexpr double kMax = 5.0;

gboolean zoom_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods != GDK_CONTROL_MASK && mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return FALSE;
    auto* view = WEBKIT_WEB_VIEW(widget);
    double level = webkit_web_view_get_zoom_level(view);
    switch (event->keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: level *= kStep; break;
    case GDK_KEY_minus: case GDK_KEY_underscore: case GDK_KEY_KP_Subtract: level /= kStep; break;
    case GDK_KEY_0: case GDK_KEY_KP_0: level = 1.0; break;
    default: return FALSE;
    }
    webkit_web_view_set_zoom_level(view, std::clamp(level, kMin, kMax));
    return TRUE;
}

}  // namespace

void install_zoom_keys(WebKitWebView* view) { g_signal_connect(view, "key-press-event", G_CALLBACK(zoom_key), nullptr); }

}  // namespace velnor::fw
