// The test mode, linked only into the test builds of the program: the WebDriver may drive the view, the opener
// records URLs instead of starting a browser, dialogs take injected answers, and the "__test:" commands stand in
// for what a WebDriver test cannot do itself (press native dialogs, drop files, close the window as the title bar
// does) and read back the window's state.
#include "desktop/test_mode.h"

#include "app-config/app_config.h"
#include "desktop/close_request.h"
#include "desktop/dialogs.h"
#include "desktop/drop_list.h"
#include "desktop/host_impl.h"
#include "desktop/host_state.h"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <array>        // std::array
#include <atomic>       // std::atomic
#include <cstdlib>      // std::getenv
#include <cstring>      // std::strcmp
#include <deque>        // std::deque
#include <fstream>      // std::ifstream
#include <mutex>        // std::mutex, std::lock_guard
#include <string_view>  // std::string_view
#include <unistd.h>     // getpid
#include <vector>       // std::vector

namespace desktop::detail {

namespace {

using json = nlohmann::json;

std::atomic<bool>        test_mode{false};
std::deque<std::string>  dialog_answers;  // JSON replies for the next dialogs, in order (main thread)
json                     dialog_log = json::array();
std::mutex               opened_mutex;  // record_opened_url may come from any thread
std::vector<std::string> opened_urls;

std::string json_text(const json & j) {
    return j.dump(-1, ' ', true, json::error_handler_t::replace);
}

WebKitWebView * on_automation_create_view(WebKitAutomationSession *, gpointer) {
    return g_host->view;
}

void on_automation_started(WebKitWebContext *, WebKitAutomationSession * session, gpointer) {
    WebKitApplicationInfo * info = webkit_application_info_new();
    webkit_application_info_set_name(info, "zorvik");
    webkit_application_info_set_version(info, g_host->ctx->app.version.major, g_host->ctx->app.version.minor,
                                        g_host->ctx->app.version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

}  // namespace

bool read_test_switch() {
    bool on = false;
    if (const char * v = std::getenv("ZORVIK_AUTOMATION"); v != nullptr && std::strcmp(v, "1") == 0) {
        on = true;
    }
    // The WebDriver passes its arguments on the command line; GApplication never sees them (run_app ignores argv).
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string   arg;
    while (!on && std::getline(cmdline, arg, '\0')) {
        on = arg == "--automation";
    }
    test_mode.store(on);
    return on;
}

void allow_automation(WebKitWebContext * context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

bool test_mode_enabled() noexcept {
    return test_mode.load();
}

void record_opened_url(const std::string & url) {
    std::lock_guard<std::mutex> lock(opened_mutex);
    if (g_host != nullptr) {
        opened_urls.push_back(url);
    }
}

bool answer_dialog_under_test(const char * command, const std::string & args_json, reply & r) {
    if (!test_mode.load()) {
        return false;
    }
    dialog_log.push_back({{"command", command}, {"args", json::parse(args_json, nullptr, false)}});
    if (dialog_answers.empty()) {
        return false;
    }
    std::string answer = std::move(dialog_answers.front());
    dialog_answers.pop_front();
    r.resolve(std::move(answer));
    return true;
}

namespace {

// ---- the test commands -----------------------------------------------------------------------------------------

// {"answers":[<reply>, ...]}: the next dialogs answer these instead of opening.
void dialog_answers_command(const json & args, reply & r) {
    for (const auto & a : args.value("answers", json::array())) {
        dialog_answers.push_back(json_text(a));
    }
    r.resolve("null");
}

// The dialog calls since the last read; reading clears them.
void dialog_log_command(const json &, reply & r) {
    r.resolve(json_text(dialog_log));
    dialog_log = json::array();
}

// {"uriList": "<text/uri-list>", "x": n, "y": n}: the same path a real drop takes after GTK hands over.
void drop_command(const json & args, reply & r) {
    deliver_drop(parse_uri_list(args.value("uriList", std::string())), args.value("x", 0.0), args.value("y", 0.0));
    r.resolve("null");
}

// Each of the chooser's filters by name, with the probe names it admits.
json filters_admitting(GtkFileChooser * chooser, const json & probes) {
    json     filters = json::array();
    GSList * list    = gtk_file_chooser_list_filters(chooser);
    for (GSList * l = list; l != nullptr; l = l->next) {
        auto * filter = GTK_FILE_FILTER(l->data);
        json   admits = json::array();
        for (const auto & probe : probes) {
            const std::string n = probe.is_string() ? probe.get<std::string>() : std::string();
            GtkFileFilterInfo info{};
            info.contains     = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = n.c_str();
            if (gtk_file_filter_filter(filter, &info)) {
                admits.push_back(n);
            }
        }
        const char * fname = gtk_file_filter_get_name(filter);
        filters.push_back({{"name", fname ? fname : ""}, {"admits", admits}});
    }
    g_slist_free(list);
    return filters;
}

// {"probe": [names]}: the file dialog on screen, its set-up and which probe names each of its filters admits; null
// when none is shown.
void dialog_shown_command(const json & args, reply & r) {
    GtkFileChooserNative * dialog = shown_file_dialog();
    if (dialog == nullptr) {
        r.resolve("null");
        return;
    }
    GtkFileChooser *  chooser = GTK_FILE_CHOOSER(dialog);
    const json        filters = filters_admitting(chooser, args.value("probe", json::array()));
    const auto        action  = gtk_file_chooser_get_action(chooser);
    g_autofree char * current_name =
        action == GTK_FILE_CHOOSER_ACTION_SAVE ? gtk_file_chooser_get_current_name(chooser) : nullptr;
    r.resolve(
        json_text({{"action", action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "save"
                              : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder"
                                                                                : "open"},
                   {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser))},
                   {"confirmOverwrite", static_cast<bool>(gtk_file_chooser_get_do_overwrite_confirmation(chooser))},
                   {"currentName", current_name ? current_name : ""},
                   {"filters", filters}}));
}

// A file dialog to accept (or cancel, without a folder) once it shows the folder asked for.
struct dialog_responder {
    GtkFileChooserNative * dialog;
    std::string            folder;
    reply                  answer;
};

// The chooser changes folder asynchronously: answer once it shows the folder, however long a busy machine takes.
gboolean respond_once_folder_shown(gpointer data) {
    auto *            j     = static_cast<dialog_responder *>(data);
    g_autofree char * now   = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(j->dialog));
    const bool        there = j->folder.empty() || (now != nullptr && j->folder == now);
    if (!there) {
        return G_SOURCE_CONTINUE;
    }
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(j->dialog));
    g_signal_emit_by_name(j->dialog, "response", j->folder.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    j->answer.resolve("null");
    delete j;
    return G_SOURCE_REMOVE;
}

// {"folder": "...", "name": "..."} accepts the file dialog on screen with that file; anything else cancels it.
void dialog_respond_command(const json & args, reply & r) {
    GtkFileChooserNative * dialog = shown_file_dialog();
    if (dialog == nullptr) {
        r.reject("no file dialog is shown");
        return;
    }
    auto * job = new dialog_responder{dialog, args.value("folder", std::string()), r};
    if (!job->folder.empty()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), job->folder.c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), args.value("name", std::string()).c_str());
    }
    g_timeout_add(20, respond_once_folder_shown, job);
}

gboolean close_main_window(gpointer) {
    if (g_host != nullptr && g_host->window != nullptr) {
        gtk_window_close(GTK_WINDOW(g_host->window));
    }
    return G_SOURCE_REMOVE;
}

// What the title bar's close button does; the window goes once this answer is on its way, unless the page holds
// unsaved work: then the page is asked, and the answer says so ({"asked": true}).
void close_window_command(const json &, reply & r) {
    r.resolve(json_text({{"asked", close_asks_page()}}));
    g_idle_add(close_main_window, nullptr);
}

// The window's and the view's state as the host sees it, with the URLs the opener recorded.
void state_command(const json &, reply & r) {
    std::lock_guard<std::mutex> lock(opened_mutex);
    int                         w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(g_host->window), &w, &h);
    r.resolve(
        json_text({{"activations", g_host->activations},
                   {"presents", g_host->presents},
                   {"setupDone", g_host->setup_done},
                   {"title", gtk_window_get_title(GTK_WINDOW(g_host->window))},
                   {"pid", static_cast<int>(getpid())},
                   {"width", w},
                   {"height", h},
                   {"resizable", static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(g_host->window)))},
                   {"hasIcon", gtk_window_get_icon(GTK_WINDOW(g_host->window)) != nullptr},
                   {"openedUrls", opened_urls},
                   {"zoomLevel", webkit_web_view_get_zoom_level(g_host->view)},
                   {"viewTakesDrops", gtk_drag_dest_get_target_list(GTK_WIDGET(g_host->view)) != nullptr},
                   {"windowTakesDrops", gtk_drag_dest_get_target_list(g_host->window) != nullptr},
                   {"logoutHeld", logout_held()},
                   {"pageUri", webkit_web_view_get_uri(g_host->view) ? webkit_web_view_get_uri(g_host->view) : ""}}));
}

using test_command_fn = void (*)(const json & args, reply & r);

struct test_command {
    std::string_view name;
    test_command_fn  fn;
};

constexpr std::array<test_command, 7> test_commands{{
    {"__test:dialog_answers", &dialog_answers_command},
    {"__test:dialog_log", &dialog_log_command},
    {"__test:dialog_shown", &dialog_shown_command},
    {"__test:dialog_respond", &dialog_respond_command},
    {"__test:drop", &drop_command},
    {"__test:close_window", &close_window_command},
    {"__test:state", &state_command},
}};

}  // namespace

bool run_test_command(const std::string & name, const std::string & args_json, reply & r) {
    if (!test_mode.load() || !name.starts_with("__test:")) {
        return false;
    }
    const json args = json::parse(args_json, nullptr, false);
    for (const auto & command : test_commands) {
        if (command.name == name) {
            command.fn(args, r);
            return true;
        }
    }
    r.reject("unknown test command " + name);
    return true;
}

}  // namespace desktop::detail
