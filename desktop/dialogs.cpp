// The native dialogs: GTK's file chooser (a portal's where the desktop has one) and a message box, both modal.
#include "desktop/dialogs.h"

#include "desktop/dialog_options.h"
#include "desktop/host_state.h"
#include "desktop/test_mode.h"

#include <string>  // std::string
#include <vector>  // std::vector

namespace desktop::detail {

namespace {

// Borrowed pointer: the reference belongs to the dialog's job. It is set just before the dialog is
// shown and cleared in the response handler before that reference is dropped.
GtkFileChooserNative * open_file_dialog = nullptr;  // the file dialog on screen, if any

// One per shown file dialog, allocated in show_file_dialog and deleted by the response handler.
// `dialog` carries the reference obtained at creation.
struct file_dialog_job {
    GtkFileChooserNative * dialog;
    bool                   multiple;
    reply                  answer;
};

// Any response other than accept leaves `chosen` empty, which open_dialog_reply turns into null.
// Save dialogs come through here too, with `multiple` false, so they answer a single path.
void on_file_dialog_response(GtkNativeDialog * dialog, gint response, gpointer data) {
    auto *                   job = static_cast<file_dialog_job *>(data);
    std::vector<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The caller owns both the list and its strings, so the names are copied out and then
        // everything is freed together.
        GSList * names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList * l = names; l != nullptr; l = l->next) {
            chosen.emplace_back(static_cast<char *>(l->data));
        }
        g_slist_free_full(names, g_free);
    }
    job->answer.resolve(open_dialog_reply(chosen, job->multiple));
    // If another file dialog was shown in the meantime, the pointer names that newer one and must
    // stay.
    if (open_file_dialog == job->dialog) {
        open_file_dialog = nullptr;
    }
    // Destroying the native dialog does not release the creation reference, so the unref is needed
    // as well. The job goes last because its pointer is still read for that unref.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(job->dialog);
    delete job;
}

void apply_default_path(GtkFileChooser * chooser, const std::string & default_path, bool save) {
    if (default_path.empty()) {
        return;
    }
    // A bare name such as "a.png" says nothing about a folder: a save dialog offers it as the file
    // name, an open dialog ignores it.
    if (default_path.find('/') == std::string::npos) {
        if (save) {
            gtk_file_chooser_set_current_name(chooser, default_path.c_str());
        }
        return;
    }
    // An existing folder is opened itself. Without this test "/home/ann/pics" would be split into
    // folder "/home/ann" and name "pics", as the code below does with a path to a file.
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
        return;
    }
    g_autofree char * folder = g_path_get_dirname(default_path.c_str());
    g_autofree char * name   = g_path_get_basename(default_path.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder);
    if (save) {
        gtk_file_chooser_set_current_name(chooser, name);
    }
}

// The response code is ignored, so every way of closing the box answers true. GTK does not close
// the dialog on a response, hence the explicit destroy.
void on_message_dialog_response(GtkDialog * dialog, gint, gpointer data) {
    auto * answer = static_cast<reply *>(data);
    answer->resolve("true");
    delete answer;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void show_file_dialog(bool save, const char * command, const std::string & args_json, reply r) {
    auto opts = read_dialog_options(args_json);
    if (!opts) {
        r.reject(opts.error());
        return;
    }
    // Options are read before this point, so invalid ones are rejected under test just as they are
    // with a real dialog.
    if (answer_dialog_under_test(command, args_json, r)) {
        return;
    }
    // `save` wins over `directory`, which only matters when opening.
    const GtkFileChooserAction action = save              ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : opts->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative *     dialog = gtk_file_chooser_native_new(opts->title.empty() ? nullptr : opts->title.c_str(),
                                                                GTK_WINDOW(g_host->window), action, nullptr, nullptr);
    GtkFileChooser * chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, !save && opts->multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto & f : opts->filters) {
        GtkFileFilter * filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto & p : f.patterns) {
            gtk_file_filter_add_pattern(filter, p.c_str());
        }
        // The chooser takes over the new filter's floating reference, so nothing is released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
    apply_default_path(chooser, opts->default_path, save);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The flag repeats the condition given to the chooser, so the reply's shape matches what could
    // be selected. `r` is moved only here, after the last path that rejects or answers it
    // directly.
    auto * job = new file_dialog_job{dialog, !save && opts->multiple, std::move(r)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), job);
    open_file_dialog = dialog;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message_dialog(const std::string & args_json, reply r) {
    auto opts = read_dialog_options(args_json);
    if (!opts) {
        r.reject(opts.error());
        return;
    }
    if (answer_dialog_under_test("plugin:dialog|message", args_json, r)) {
        return;
    }
    // An empty or unknown kind falls through to the info box.
    const GtkMessageType type = opts->kind == "error"     ? GTK_MESSAGE_ERROR
                                : opts->kind == "warning" ? GTK_MESSAGE_WARNING
                                                          : GTK_MESSAGE_INFO;
    // The message must go through "%s", because this argument is a printf format and a '%' in the
    // page's text would be read as a directive.
    GtkWidget * dialog = gtk_message_dialog_new(GTK_WINDOW(g_host->window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK,
                                                "%s", opts->message.c_str());
    if (!opts->title.empty()) {
        gtk_window_set_title(GTK_WINDOW(dialog), opts->title.c_str());
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog_response), new reply(std::move(r)));
    gtk_widget_show(dialog);
}

GtkFileChooserNative * shown_file_dialog() noexcept {
    return open_file_dialog;
}

}  // namespace desktop::detail
