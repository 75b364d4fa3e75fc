// File, folder and message dialogs of the page (plugin:dialog|…), shown over
// window `main` with GtkFileChooserNative. Every file an open dialog returns
// is admitted to the run's file scope, so the page may read it through fs.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "framework/plugins/args.h"
#include "framework/app/gobject_ptr.h"
#include "framework/plugins/plugins.h"

namespace velnor::fw {

namespace {

using namespace plugins;

// State carried from `choose` to the response handler, which owns it once `choose` has released
// it.
struct Pending {
    Reply reply;
    std::shared_ptr<FileScope> files;
    bool multiple = false;
    bool save = false;
    // Keeps the native dialog with the request, so its lifetime ends when the handler drops
    // `Pending`.
    GObjectPtr<GtkFileChooserNative> chooser;
};

// GTK hands back a list whose names and nodes the caller frees. Each name is adopted by a GCharPtr
// as it is copied, and the list nodes are freed afterwards.
std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* list = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = list; item; item = item->next) {
        GCharPtr name(static_cast<char*>(item->data));
        paths.emplace_back(name.get());
    }
    g_slist_free(list);
    return paths;
}

// Runs once per dialog; adopting `Pending` in a unique_ptr frees it on every return below,
// together with the chooser it holds. Cancelling or closing the dialog leaves `paths` empty, so
// the page gets null. Paths from an open or folder dialog are admitted before the reply is sent,
// so an fs call the page makes on receiving the answer already finds them in the scope. A save
// path is answered but never admitted.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_files(GTK_FILE_CHOOSER(dialog));
    if (!pending->save)
        for (const auto& path : paths) pending->files->admit(path);
    if (paths.empty()) return pending->reply(Json());
    // A single-choice dialog answers one string. A multiple-choice dialog answers an array even
    // when one file was picked: two picks give ["/a", "/b"].
    if (!pending->multiple) return pending->reply(Json(lossy_utf8(paths.front())));
    Json list = Json::array();
    for (const auto& path : paths) list.push_back(lossy_utf8(path));
    pending->reply(std::move(list));
}

// The heap `Reply` is owned here and freed on return. Only the OK or Yes responses answer true;
// Cancel, closing the window or any other response answers false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*reply)(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
}

// Any kind other than "warning" or "error", including "info" and unknown words, shows an
// information dialog.
GtkMessageType message_type(const std::string& kind) {
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

class DialogPlugin final : public Plugin {
public:
    explicit DialogPlugin(std::shared_ptr<FileScope> files) : files_(std::move(files)) {}

    std::string_view name() const override { return "dialog"; }

    // The display is checked first, so no GTK window is created when there is none. "open" and
    // "save" share one path, and "message" has its own.
    void invoke(PluginHost& host, InvokeRequest request, Reply reply) override {
        if (!gdk_display_get_default())
            return reply(std::unexpected(Json(fmt::format("plugin:dialog|{}: no display to show a dialog on", request.command))));
        GtkWindow* parent = static_cast<GtkWindow*>(host.native_window("main"));
        const std::string& command = request.command;
        if (command == "open" || command == "save") return choose(parent, request, std::move(reply));
        if (command == "message") return message(parent, request, std::move(reply));
        reply(std::unexpected(Json(fmt::format("plugin:dialog|{} is not a command of this plugin", command))));
    }

private:
    // `directory` and `multiple` are forced off for save. The default title follows from the mode:
    // save gives "Save", a folder pick gives "Select Folder", and anything else gives "Open". A
    // non-text title is refused before any dialog exists.
    void choose(GtkWindow* parent, const InvokeRequest& request, Reply reply) {
        const Json& args = request.args;
        bool save = request.command == "save";
        bool directory = !save && bool_arg(request, "directory", false);
        bool multiple = !save && bool_arg(request, "multiple", false);
        auto title_arg = optional_string_arg(request, "title");
        if (!title_arg) return reply(std::unexpected(Json(title_arg.error())));
        std::string title = title_arg->value_or(save ? "Save" : directory ? "Select Folder" : "Open");
        GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
        auto pending = std::make_unique<Pending>();
        pending->reply = std::move(reply);
        pending->files = files_;
        pending->multiple = multiple;
        pending->save = save;
        pending->chooser.reset(gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr));
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->chooser.get());
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // For save, a `defaultPath` that is not an existing folder preselects that file name:
        // "/tmp/out.txt" gives that name, while "/tmp" only opens the folder. For open, the path
        // is always used as the starting folder.
        if (auto start = args.value("defaultPath", Json()); start.is_string()) {
            std::string path = start.get<std::string>();
            if (save && !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_filename(chooser, path.c_str());
            else gtk_file_chooser_set_current_folder(chooser, path.c_str());
        }
        add_filters(chooser, args.value("filters", Json::array()));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        // The raw `Pending` pointer is the handler's user data. It is released only after the
        // dialog is shown, so an exception before that point still frees it.
        g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), pending.get());
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        pending.release();  // the response handler owns it from here
    }

    // A non-array `filters` value adds nothing. Non-object entries and non-text extensions are
    // skipped. A name that is not text becomes an empty name.
    // {"name":"Images","extensions":["png","jpg"]} gives the patterns "*.png" and "*.jpg".
    static void add_filters(GtkFileChooser* chooser, const Json& filters) {
        if (!filters.is_array()) return;
        for (const auto& filter : filters) {
            if (!filter.is_object()) continue;
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, string_member(filter, "name", "").value_or("").c_str());
            for (const auto& extension : filter.value("extensions", Json::array()))
                if (extension.is_string())
                    gtk_file_filter_add_pattern(gtk_filter, ("*." + extension.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
        }
    }

    // All three optional texts are checked before a dialog is built, and the first bad one is
    // answered as the error. The text goes through "%s", so a "%" in the message shows as written.
    // A Cancel button appears only when `cancelLabel` is text, and it is added before OK.
    static void message(GtkWindow* parent, const InvokeRequest& request, Reply reply) {
        const Json& args = request.args;
        auto text_arg = optional_string_arg(request, "message");
        auto kind = optional_string_arg(request, "kind");
        auto ok_label = optional_string_arg(request, "okLabel");
        for (const auto* read : {&text_arg, &kind, &ok_label})
            if (!*read) return reply(std::unexpected(Json(read->error())));
        std::string text = text_arg->value_or("");
        bool cancellable = args.contains("cancelLabel") && args["cancelLabel"].is_string();
        GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   message_type(kind->value_or("info")),
                                                   GTK_BUTTONS_NONE, "%s", text.c_str());
        if (auto title = args.value("title", Json()); title.is_string())
            gtk_window_set_title(GTK_WINDOW(dialog), title.get<std::string>().c_str());
        if (cancellable)
            gtk_dialog_add_button(GTK_DIALOG(dialog), args["cancelLabel"].get<std::string>().c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label->value_or("OK").c_str(), GTK_RESPONSE_OK);
        g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Reply(std::move(reply)));
        gtk_widget_show(dialog);
    }

    std::shared_ptr<FileScope> files_;
};

}  // namespace

PluginPtr make_dialog_plugin(std::shared_ptr<FileScope> files) {
    return std::make_unique<DialogPlugin>(std::move(files));
}
// Without an argument, the plugin uses the run's shared scope, which the fs plugin also reads.
PluginPtr make_dialog_plugin() { return make_dialog_plugin(run_file_scope()); }

}  // namespace velnor::fw
