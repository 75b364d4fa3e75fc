// Files dragged from another program onto the web view. WebKitGTK hands the
// page only their URIs, so such a drag is taken here: the page gets synthetic
// dragenter / dragover / drop / dragleave events at the pointer's element,
// whose DataTransfer holds File objects. Their content is never read here: a
// dropped file is admitted to the run's file scope and its File names it by
// reference (framework/js/native_file.js), so the HTTP plugin streams it from
// disk and a read through the File goes through fs on a task of its own. The
// main thread only looks at names and sizes. Drags that start inside the page
// stay WebKit's.
#include <glib/gstdio.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "framework/app/app_core.h"
#include "framework/window/assets.h"
#include "framework/plugins/file_scope.h"

namespace velnor::fw {

namespace {

constexpr const char* kDispatchDrag = R"js(
const described = JSON.parse(files);
const transfer = new DataTransfer();
const reference = window.__velnorNativeFile;
// Held until the event is handled, so the page meets these very objects.
const held = [];
for (const f of described) {
  const meta = { type: f.type, lastModified: f.lastModified, size: f.size };
  const file = f.ref && typeof reference === 'function' ? reference(f.ref, f.name, meta) : new File([], f.name, meta);
  held.push(file);
  transfer.items.add(file);
}
const target = document.elementFromPoint(x, y) || document.body || document.documentElement;
const init = { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y };
let event;
try { event = new DragEvent(type, { ...init, dataTransfer: transfer }); }
catch (_) { event = new Event(type, init); }
if (event.dataTransfer !== transfer) Object.defineProperty(event, 'dataTransfer', { value: transfer });
target.dispatchEvent(event);
return event.defaultPrevented;
)js";

enum class Phase { Idle, Hovering, Dropping };

struct DragState {
    GdkDragContext* context = nullptr;  // not owned: valid while the drag lasts
    Phase phase = Phase::Idle;
    std::vector<std::string> uris;
    bool have_uris = false;
    int x = 0;
    int y = 0;
    guint time = 0;
    bool leave_pending = false;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_external_file_drag(GtkWidget* widget, GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;  // from inside this process
    (void)widget;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
    return false;
}

struct DroppedFile {
    std::string name;
    std::string type;
    std::string uri;  // the reference, set only for the drop itself
    long long size = 0;
    long long last_modified = 0;
};

enum class Moment { Hover, Drop };

// Names, types and sizes only. At the drop each file is admitted, so the page
// may send or read it; an unreadable file is not part of the drop.
std::vector<DroppedFile> describe(const std::vector<std::string>& uris, Moment moment) {
    std::vector<DroppedFile> out;
    for (const auto& uri : uris) {
        GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
        if (!path) continue;
        GStatBuf st;
        if (g_stat(path.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (moment == Moment::Drop && g_access(path.get(), R_OK) != 0) continue;
        GCharPtr name(g_filename_display_basename(path.get()));
        DroppedFile file;
        file.name = name.get();
        file.type = mime_type_for(file.name);
        if (file.type == "application/octet-stream") file.type.clear();
        file.size = static_cast<long long>(st.st_size);
        file.last_modified = static_cast<long long>(st.st_mtime) * 1000;
        if (moment == Moment::Drop) {
            run_file_scope()->admit(path.get());
            // The URI, not the path: it names a file whose name is not UTF-8 exactly.
            file.uri = uri;
        }
        out.push_back(std::move(file));
    }
    return out;
}

std::string files_json(const std::vector<DroppedFile>& files) {
    Json list = Json::array();
    for (const auto& f : files) {
        Json entry = {{"name", f.name}, {"type", f.type}, {"size", f.size}, {"lastModified", f.last_modified}};
        if (!f.uri.empty()) entry["ref"] = f.uri;
        list.push_back(std::move(entry));
    }
    return list.dump();
}

void dispatch(WebKitWebView* view, const char* type, const DragState& state, Moment moment) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "type", "s", type);
    g_variant_dict_insert(&args, "x", "i", state.x);
    g_variant_dict_insert(&args, "y", "i", state.y);
    g_variant_dict_insert(&args, "files", "s", files_json(describe(state.uris, moment)).c_str());
    webkit_web_view_call_async_javascript_function(view, kDispatchDrag, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

void reset(DragState& state) { state = DragState{}; }

void finish_drop(GtkWidget* widget, DragState& state) {
    dispatch(WEBKIT_WEB_VIEW(widget), "drop", state, Moment::Drop);
    gtk_drag_finish(state.context, TRUE, FALSE, state.time);
    reset(state);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* state = static_cast<DragState*>(data);
    if (!is_external_file_drag(widget, context)) return FALSE;
    state->x = x;
    state->y = y;
    state->time = time;
    state->leave_pending = false;
    if (state->context != context) {
        reset(*state);
        state->context = context;
        state->phase = Phase::Hovering;
        state->x = x;
        state->y = y;
        gtk_drag_get_data(widget, context, uri_list(), time);
    } else if (state->have_uris) {
        dispatch(WEBKIT_WEB_VIEW(widget), "dragover", *state, Moment::Hover);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
    auto* state = static_cast<DragState*>(data);
    if (context != state->context) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    state->uris.clear();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) state->uris.emplace_back(*u);
        g_strfreev(uris);
    }
    const bool first = !state->have_uris;
    state->have_uris = true;
    state->time = time;
    if (state->phase == Phase::Dropping) {
        finish_drop(widget, *state);
    } else if (first) {
        dispatch(WEBKIT_WEB_VIEW(widget), "dragenter", *state, Moment::Hover);
        dispatch(WEBKIT_WEB_VIEW(widget), "dragover", *state, Moment::Hover);
    }
}

// GTK sends drag-leave also right before drag-drop; the leave only counts if
// no drop follows in the same turn of the loop.
gboolean deferred_leave(gpointer data) {
    auto* pending = static_cast<std::pair<GtkWidget*, DragState*>*>(data);
    DragState& state = *pending->second;
    if (state.leave_pending && state.phase == Phase::Hovering) {
        if (state.have_uris) dispatch(WEBKIT_WEB_VIEW(pending->first), "dragleave", state, Moment::Hover);
        reset(state);
    }
    delete pending;
    return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* state = static_cast<DragState*>(data);
    if (context != state->context) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    state->leave_pending = true;
    g_idle_add(deferred_leave, new std::pair<GtkWidget*, DragState*>(widget, state));
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* state = static_cast<DragState*>(data);
    if (!is_external_file_drag(widget, context)) return FALSE;
    if (state->context != context) {
        reset(*state);
        state->context = context;
    }
    state->phase = Phase::Dropping;
    state->leave_pending = false;
    state->x = x;
    state->y = y;
    state->time = time;
    if (state->have_uris)
        finish_drop(widget, *state);
    else
        gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

}  // namespace

void install_drop_bridge(WebKitWebView* view) {
    auto* state = new DragState();
    g_object_set_data_full(G_OBJECT(view), "velnor-drop-bridge", state,
                           [](gpointer p) { delete static_cast<DragState*>(p); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
}

}  // namespace velnor::fw
