/*
 * Implements the dialog plugin on GTK: page calls become native file choosers or message dialogs,
 * modal to the window "main". Dialogs are shown without blocking. Each PluginCall moves to the
 * heap with what its answer needs, and the response handler answers and frees it, so the page's
 * promise settles only when the dialog closes.
 */
#include "host/dialog.hpp"

#include "host/app.hpp"
#include "host/gobject.hpp"

#include <gtk/gtk.h>

#include <string>

namespace velutone::host::dialog {
namespace {

using nlohmann::json;

// confirm returns the invoke promise itself, so callers get a Promise<boolean>; alert drops the
// outcome and any rejection. A null or undefined message becomes an empty string.
constexpr std::string_view kDialogScript = R"js((() => {
  const bridge = window.__VELUTONE__;
  window.alert = (message) => {
    bridge.invoke("plugin:dialog|message", { message: String(message ?? "") }).catch(() => {});
  };
  window.confirm = (message) =>
    bridge.invoke("plugin:dialog|message", { message: String(message ?? ""), buttons: "ok_cancel" });
})();
)js";

// A missing key, a non-string value or non-object args give an empty string, which callers treat
// as not given.
std::string text_arg(const json& args, const char* key) {
    const auto it = args.is_object() ? args.find(key) : args.end();
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only for a boolean true; the string "true" or the number 1 count as false.
bool flag_arg(const json& args, const char* key) {
    const auto it = args.is_object() ? args.find(key) : args.end();
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// A file chooser waiting for its answer; deletes itself once answered.
struct PendingChooser {
    GObjectPtr<GtkFileChooserNative> chooser;
    PluginCall call;
    bool multiple;

    static void on_response(GtkNativeDialog*, gint response, gpointer data) {
        auto* self = static_cast<PendingChooser*>(data);
        json answer = nullptr;
        // Any response other than accept answers null. Each name is copied into the array before
        // it is freed, and an empty list gives an empty array.
        if (response == GTK_RESPONSE_ACCEPT) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(self->chooser.get());
            if (self->multiple) {
                answer = json::array();
                GSList* files = gtk_file_chooser_get_filenames(chooser);
                for (GSList* f = files; f != nullptr; f = f->next) {
                    answer.push_back(static_cast<char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
            } else if (GCharPtr name(gtk_file_chooser_get_filename(chooser)); name) {
                answer = name.get();
            }
        }
        self->call.respond(std::move(answer));
        // Deleting self also drops the chooser reference held by GObjectPtr, so this must come
        // last.
        delete self;
    }
};

void choose(GtkWindow* parent, GtkFileChooserAction action, const json& args, PluginCall call) {
    const auto title = text_arg(args, "title");
    // multiple counts only when opening files: a folder chooser (directory) or a save dialog
    // answers one path or null.
    const bool multiple = action == GTK_FILE_CHOOSER_ACTION_OPEN && flag_arg(args, "multiple");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    // Without a starting folder GTK opens on "Recent", where no folder can be chosen.
    const auto start = text_arg(args, "defaultPath");
    // For save, defaultPath is the whole file name; otherwise it is the folder to start in, and
    // the home directory when it is empty.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE && !start.empty())
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), start.c_str());
    else
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                            start.empty() ? g_get_home_dir() : start.c_str());
    auto* pending =
        new PendingChooser{GObjectPtr<GtkFileChooserNative>(chooser), std::move(call), multiple};
    // The handler is connected before the chooser is shown, and pending owns the chooser's new
    // reference until the chooser is answered.
    g_signal_connect(chooser, "response", G_CALLBACK(PendingChooser::on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void message(GtkWindow* parent, const json& args, PluginCall call) {
    const auto kind = text_arg(args, "kind");
    const auto buttons = text_arg(args, "buttons");
    // kind wins over buttons. For example, {buttons: "yes_no"} gives a question with Yes/No, and
    // an unknown buttons value such as "retry" gives a question with only an OK button.
    const auto type = kind == "warning"                    ? GTK_MESSAGE_WARNING
                      : kind == "error"                    ? GTK_MESSAGE_ERROR
                      : buttons.empty() || buttons == "ok" ? GTK_MESSAGE_INFO
                                                           : GTK_MESSAGE_QUESTION;
    const auto set = buttons == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL
                     : buttons == "yes_no"  ? GTK_BUTTONS_YES_NO
                                            : GTK_BUTTONS_OK;
    // Passing the text through "%s" keeps a message such as "100%" from being read as a format
    // string.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, set, "%s",
                                               text_arg(args, "message").c_str());
    if (const auto title = text_arg(args, "title"); !title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* pending = new PluginCall(std::move(call));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* call = static_cast<PluginCall*>(data);
            // Only OK or Yes answer true; Cancel, No or closing the dialog answer false. The call
            // is freed before the dialog is destroyed.
            call->respond(json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
            delete call;
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending);
    gtk_widget_show(dialog);
}

class Dialogs final : public Plugin {
  public:
    std::string_view name() const override { return "dialog"; }
    std::string page_script() const override { return std::string(kDialogScript); }
    std::expected<void, std::string> attach(App& app) override {
        app_ = &app;
        return {};
    }
    bool call(std::string_view function, json args, PluginCall call) override {
        GtkWindow* parent = app_->gtk_window("main");
        if (function == "open") {
            choose(parent,
                   flag_arg(args, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN,
                   args, std::move(call));
        } else if (function == "save") {
            choose(parent, GTK_FILE_CHOOSER_ACTION_SAVE, args, std::move(call));
        } else if (function == "message") {
            message(parent, args, std::move(call));
        } else {
            // An unknown function leaves call unanswered, so the bridge rejects it.
            return false;
        }
        return true;
    }

  private:
    App* app_ = nullptr;  // borrowed: the application outlives its plugins
};

}  // namespace

std::shared_ptr<Plugin> init() {
    return std::make_shared<Dialogs>();
}

}  // namespace velutone::host::dialog
