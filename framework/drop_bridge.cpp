// Files dragged from another program onto the web view. WebKitGTK hands the
// page only their URIs, so such a drag is taken here: the files are read
// natively and the page gets synthetic dragenter / dragover / drop / dragleave
// events at the pointer's element, whose DataTransfer holds File objects.
// Drags that start inside the page stay WebKit's.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/app_core.h"
#include "framework/assets.h"

namespace velnor::fw {

namespace {

// Runs as the body of an async JavaScript function whose arguments type, x, y and files come from
// dispatch's dictionary. Each file's base64 data is decoded byte by byte into a File, and empty
// data gives an empty File. The event goes to the element under the point, or else to body or the
// root element. If DragEvent cannot be built, or ignores the given dataTransfer, a plain Event
// gets the DataTransfer as its own property.
constexpr const char* kDispatchDrag = R"js(
const described = JSON.parse(files);
const transfer = new DataTransfer();
for (const f of described) {
  const raw = atob(f.data);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  transfer.items.add(new File([bytes], f.name, { type: f.type, lastModified: f.lastModified }));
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

// Dropping tells on_data that the URIs it receives complete a drop rather than start a hover.
enum class Phase { Idle, Hovering, Dropping };

struct DragState {
    GdkDragContext* context = nullptr;  // not owned: valid while the drag lasts
    Phase phase = Phase::Idle;
    std::vector<std::string> uris;
    // Separates URIs not yet received from a received but empty list; the page sees no event for
    // the drag until this is set.
    bool have_uris = false;
    int x = 0;
    int y = 0;
    guint time = 0;
    // Set by a drag-leave and cleared by any later motion or drop, so deferred_leave can tell
    // whether the leave stood.
    bool leave_pending = false;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_external_file_drag(GtkWidget* widget, GdkDragContext* context) {
    // A drag with a known source widget started in this process, the page included, and is left to
    // WebKit.
    if (gtk_drag_get_source_widget(context) != nullptr) return false;  // from inside this process
    (void)widget;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
    return false;
}

struct DroppedFile {
    std::string name;
    std::string type;
    std::string data;  // empty while only hovering
    long long last_modified = 0;
};

// Skips URIs that are not local file names, and skips directories. Without content the files are
// only stat'ed, so hover events carry names, types and times with empty data. With content, a file
// that cannot be opened is left out of the drop.
std::vector<DroppedFile> describe(const std::vector<std::string>& uris, bool with_content) {
    std::vector<DroppedFile> out;
    for (const auto& uri : uris) {
        GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
        if (!path || g_file_test(path.get(), G_FILE_TEST_IS_DIR)) continue;
        GCharPtr name(g_filename_display_basename(path.get()));
        DroppedFile file;
        file.name = name.get();
        file.type = mime_type_for(file.name);
        // The generic octet-stream type is sent to the page as an empty type.
        if (file.type == "application/octet-stream") file.type.clear();
        GStatBuf st;
        // Seconds become the milliseconds that JavaScript's lastModified uses: an st_mtime of 5
        // gives 5000. A failed stat leaves 0.
        if (g_stat(path.get(), &st) == 0) file.last_modified = static_cast<long long>(st.st_mtime) * 1000;
        if (with_content) {
            std::ifstream in(path.get(), std::ios::binary);
            if (!in) continue;  // unreadable files are not part of the drop
            std::ostringstream bytes;
            bytes << in.rdbuf();
            file.data = bytes.str();
        }
        out.push_back(std::move(file));
    }
    return out;
}

std::string files_json(const std::vector<DroppedFile>& files) {
    Json list = Json::array();
    for (const auto& f : files) {
        GCharPtr b64(g_base64_encode(reinterpret_cast<const guchar*>(f.data.data()), f.data.size()));
        list.push_back({{"name", f.name}, {"type", f.type}, {"data", b64.get()}, {"lastModified", f.last_modified}});
    }
    return list.dump();
}

// Each call describes the files again, so each dragover stats them anew and the drop reads them at
// that moment. The script is started with no callback, so nothing waits for it.
void dispatch(WebKitWebView* view, const char* type, const DragState& state, bool with_content) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "type", "s", type);
    g_variant_dict_insert(&args, "x", "i", state.x);
    g_variant_dict_insert(&args, "y", "i", state.y);
    g_variant_dict_insert(&args, "files", "s", files_json(describe(state.uris, with_content)).c_str());
    webkit_web_view_call_async_javascript_function(view, kDispatchDrag, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

void reset(DragState& state) { state = DragState{}; }

// Finishes the GTK side as a successful copy that does not delete the source. It then clears the
// state so the next drag starts over.
void finish_drop(GtkWidget* widget, DragState& state) {
    dispatch(WEBKIT_WEB_VIEW(widget), "drop", state, true);
    gtk_drag_finish(state.context, TRUE, FALSE, state.time);
    reset(state);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* state = static_cast<DragState*>(data);
    // Returning FALSE leaves drags from inside the process, and drags without file URIs, to
    // WebKit.
    if (!is_external_file_drag(widget, context)) return FALSE;
    state->x = x;
    state->y = y;
    state->time = time;
    // A motion after a drag-leave means the pointer came back, so the queued leave must not fire.
    state->leave_pending = false;
    // A new drag: reset clears the position, so it is stored again, and the URIs are requested.
    // The page gets dragenter only once on_data has them.
    if (state->context != context) {
        reset(*state);
        state->context = context;
        state->phase = Phase::Hovering;
        state->x = x;
        state->y = y;
        gtk_drag_get_data(widget, context, uri_list(), time);
    } else if (state->have_uris) {
        dispatch(WEBKIT_WEB_VIEW(widget), "dragover", *state, false);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
    auto* state = static_cast<DragState*>(data);
    // Data for another drag, such as data WebKit requested itself, is left alone.
    if (context != state->context) return;
    // Keeps the data this bridge asked for from reaching WebKit's own handling.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    state->uris.clear();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) state->uris.emplace_back(*u);
        g_strfreev(uris);
    }
    // True only on the first arrival for this drag, so dragenter is sent once.
    const bool first = !state->have_uris;
    state->have_uris = true;
    state->time = time;
    // A drop that came before its URIs waits until here and is finished now, with file contents.
    if (state->phase == Phase::Dropping) {
        finish_drop(widget, *state);
    } else if (first) {
        dispatch(WEBKIT_WEB_VIEW(widget), "dragenter", *state, false);
        dispatch(WEBKIT_WEB_VIEW(widget), "dragover", *state, false);
    }
}

// GTK sends drag-leave also right before drag-drop; the leave only counts if
// no drop follows in the same turn of the loop.
gboolean deferred_leave(gpointer data) {
    auto* pending = static_cast<std::pair<GtkWidget*, DragState*>*>(data);
    DragState& state = *pending->second;
    // A motion or drop since the leave has cleared leave_pending or set Dropping, and then nothing
    // happens. The page gets dragleave only if it had a dragenter.
    if (state.leave_pending && state.phase == Phase::Hovering) {
        if (state.have_uris) dispatch(WEBKIT_WEB_VIEW(pending->first), "dragleave", state, false);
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
    // Only the flag is set now. The idle callback decides later, after any drag-drop that follows
    // in the same loop turn.
    g_idle_add(deferred_leave, new std::pair<GtkWidget*, DragState*>(widget, state));
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* state = static_cast<DragState*>(data);
    if (!is_external_file_drag(widget, context)) return FALSE;
    // A drop can come for a context never seen in motion, or after a leave reset the state. It
    // then starts with no URIs.
    if (state->context != context) {
        reset(*state);
        state->context = context;
    }
    state->phase = Phase::Dropping;
    // Setting Dropping and clearing the flag keep the drag-leave that GTK sends just before a drop
    // from becoming a dragleave.
    state->leave_pending = false;
    state->x = x;
    state->y = y;
    state->time = time;
    // With URIs in hand the drop completes at once; otherwise on_data completes it when they
    // arrive.
    if (state->have_uris)
        finish_drop(widget, *state);
    else
        gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

}  // namespace

// The state belongs to the view through its object data, which deletes it when the view releases
// it. All four handlers share that one pointer.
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
