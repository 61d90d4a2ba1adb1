// The desktop host: the single-instance GtkApplication, window `main` with its WebKitWebView, the two URI schemes,
// the command bridge, the native file drop, the "plugin:" commands and (in test builds) the automation mode.
//
// Everything here runs on the main thread, except reply completion and emit, which hand over to it. No C++
// exception leaves a GLib callback: the hooks are called inside a guard that turns one into fatal().
#include "desktop/desktop.h"

#include "app-config/app_config.h"
#include "desktop/asset_scope.h"
#include "desktop/bridge_protocol.h"
#include "desktop/dialog_options.h"
#include "desktop/drop_list.h"
#include "desktop/host_impl.h"
#include "support/fatal.h"

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>     // std::atomic
#include <cstdlib>    // std::getenv
#include <cstring>    // std::strcmp
#include <deque>      // std::deque
#include <fstream>    // std::ifstream
#include <mutex>      // std::mutex
#include <thread>     // std::thread::id
#include <unistd.h>   // getpid
#include <vector>     // std::vector

namespace desktop {

namespace detail {

struct reply_state {
    std::string                command;
    std::atomic<bool>          done{false};
    WebKitScriptMessageReply * reply  = nullptr;  // a reference we hold until the answer is handed over
    JSCContext *               js_ctx = nullptr;  // the context of the message, to build the answer value in

    // Hands the wire text to the page (on the main thread) exactly once.
    void complete(std::string wire) noexcept;
    ~reply_state();
};

}  // namespace detail

namespace {

using json = nlohmann::json;

constexpr std::string_view page_origin  = "zorvik://localhost/";
constexpr std::string_view asset_prefix = "asset://localhost/";
constexpr const char *     drop_event   = "zorvik:drag-drop";

// ---- main-thread identity and hand-off ---------------------------------------------------------------------------
std::atomic<bool>            main_known{false};
std::thread::id              main_id;
std::atomic<bool>            running{false};

struct host_state {
    const app_config::context * ctx = nullptr;
    app_hooks                   hooks;
    GtkApplication *            app         = nullptr;
    WebKitWebContext *          web_context = nullptr;
    WebKitUserContentManager *  ucm         = nullptr;
    GtkWidget *                 window      = nullptr;
    WebKitWebView *             view        = nullptr;
    std::string                 token;
    bool                        automation  = false;
    bool                        setup_done  = false;
    std::uint64_t               next_listener_id = 1;
    // Test mode: what the test reads back and the answers it injected.
    int                         activations = 0;
    int                         presents    = 0;
    std::deque<std::string>     dialog_answers;  // JSON replies for the next dialogs, in order
    json                        dialog_log  = json::array();
    std::vector<std::string>    opened_urls;
    GtkFileChooserNative *      open_file_dialog = nullptr;  // the file dialog on screen, if any
};

host_state * g_host = nullptr;  // main thread only
std::mutex   opened_mutex;      // record_opened_url may come from any thread

bool starts_with(const char * s, std::string_view prefix) {
    return s != nullptr && std::string_view(s).starts_with(prefix);
}

// Runs a hook; an exception escaping it is a broken invariant of the main thread.
template <class Fn>
void guarded(const char * what, Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        support::fatal(std::string(what) + " threw: " + e.what());
    } catch (...) {
        support::fatal(std::string(what) + " threw");
    }
}

// ---- test mode ---------------------------------------------------------------------------------------------------
bool read_automation_switch() {
#ifdef ZORVIK_TEST_HOOKS
    if (const char * v = std::getenv("ZORVIK_AUTOMATION"); v != nullptr && std::strcmp(v, "1") == 0) {
        return true;
    }
    // The WebDriver passes its arguments on the command line; GApplication never sees them (run_app ignores argv).
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string   arg;
    while (std::getline(cmdline, arg, '\0')) {
        if (arg == "--automation") {
            return true;
        }
    }
#endif
    return false;
}

std::atomic<bool> test_mode{false};

// ---- the page scheme ---------------------------------------------------------------------------------------------
// The one page the view may show: the embedded application page, with or without a fragment.
std::string app_page_uri() {
    const app_config::window_config * cfg = g_host->ctx->find_window("main");
    return std::string(page_origin) + (cfg != nullptr ? cfg->url : std::string());
}

bool is_app_page(const char * uri) {
    if (uri == nullptr || g_host == nullptr) {
        return false;
    }
    std::string_view u(uri);
    return u.substr(0, u.find('#')) == app_page_uri();
}

// The headers every answer of the page scheme carries: a page that is not the application's (a "not found") runs
// under the same policy, so nothing the scheme serves is ever without it.
void set_page_headers(WebKitURISchemeResponse * resp) {
    SoupMessageHeaders * headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", g_host->ctx->served_csp().c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
}

void finish_status(WebKitURISchemeRequest * req, guint status, const char * reason, bool page_headers = false) {
    static const char body[] = "not found";
    GInputStream * stream = g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr);
    WebKitURISchemeResponse * resp = webkit_uri_scheme_response_new(stream, sizeof body - 1);
    webkit_uri_scheme_response_set_status(resp, status, reason);
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    if (page_headers) {
        set_page_headers(resp);
    }
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

void on_page_request(WebKitURISchemeRequest * req, gpointer) {
    if (g_host == nullptr) {
        finish_status(req, 404, "Not Found");
        return;
    }
    const char * uri = webkit_uri_scheme_request_get_uri(req);
    if (!starts_with(uri, page_origin)) {
        finish_status(req, 404, "Not Found", /*page_headers=*/true);
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path == "/") {
        path = "/index.html";
    }
    auto bytes = app_config::find_asset(g_host->ctx->assets, path);
    if (!bytes) {
        finish_status(req, 404, "Not Found", /*page_headers=*/true);
        return;
    }
    const auto size = static_cast<gint64>(bytes->size());
    GBytes * gb = g_bytes_new(bytes->data(), bytes->size());
    GInputStream * stream = g_memory_input_stream_new_from_bytes(gb);
    g_bytes_unref(gb);
    WebKitURISchemeResponse * resp = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, std::string(app_config::content_type_for(path)).c_str());
    set_page_headers(resp);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

// ---- the asset scheme: previews under the cache folder's view/ ----------------------------------------------------
void on_asset_request(WebKitURISchemeRequest * req, gpointer) {
    // Every refusal is the same 404, so the page cannot probe which files exist outside the scope.
    const char * uri = webkit_uri_scheme_request_get_uri(req);
    if (g_host == nullptr || !starts_with(uri, asset_prefix)) {
        finish_status(req, 404, "Not Found");
        return;
    }
    std::string_view tail = std::string_view(uri).substr(asset_prefix.size());
    tail = tail.substr(0, tail.find_first_of("?#"));
    auto cache = cache_dir();
    if (!cache) {
        finish_status(req, 404, "Not Found");
        return;
    }
    auto file = open_scoped_file(tail, *cache / g_host->ctx->asset_scope_dir);
    if (!file) {
        finish_status(req, 404, "Not Found");
        return;
    }
    GInputStream * stream = g_unix_input_stream_new(file->fd, TRUE);
    WebKitURISchemeResponse * resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp,
                                                std::string(app_config::content_type_for(file->path.string())).c_str());
    SoupMessageHeaders * headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "zorvik://localhost");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

// ---- dialogs -----------------------------------------------------------------------------------------------------
struct file_dialog_job {
    GtkFileChooserNative * dialog;
    bool                   multiple;
    reply                  answer;
};

void on_file_dialog_response(GtkNativeDialog * dialog, gint response, gpointer data) {
    auto * job = static_cast<file_dialog_job *>(data);
    std::vector<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList * names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList * l = names; l != nullptr; l = l->next) {
            chosen.emplace_back(static_cast<char *>(l->data));
        }
        g_slist_free_full(names, g_free);
    }
    job->answer.resolve(open_dialog_reply(chosen, job->multiple));
    if (g_host != nullptr && g_host->open_file_dialog == job->dialog) {
        g_host->open_file_dialog = nullptr;
    }
    gtk_native_dialog_destroy(dialog);
    g_object_unref(job->dialog);
    delete job;
}

void apply_default_path(GtkFileChooser * chooser, const std::string& default_path, bool save) {
    if (default_path.empty()) {
        return;
    }
    if (default_path.find('/') == std::string::npos) {
        if (save) {
            gtk_file_chooser_set_current_name(chooser, default_path.c_str());
        }
        return;
    }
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

bool answer_from_test_queue(const char * command, const std::string& args_json, reply& r) {
    if (!test_mode.load()) {
        return false;
    }
    g_host->dialog_log.push_back({{"command", command}, {"args", json::parse(args_json, nullptr, false)}});
    if (g_host->dialog_answers.empty()) {
        return false;
    }
    std::string answer = std::move(g_host->dialog_answers.front());
    g_host->dialog_answers.pop_front();
    r.resolve(std::move(answer));
    return true;
}

void show_file_dialog(bool save, const char * command, const std::string& args_json, reply r) {
    auto opts = read_dialog_options(args_json);
    if (!opts) {
        r.reject(opts.error());
        return;
    }
    if (answer_from_test_queue(command, args_json, r)) {
        return;
    }
    const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : opts->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative * dialog = gtk_file_chooser_native_new(
        opts->title.empty() ? nullptr : opts->title.c_str(), GTK_WINDOW(g_host->window), action, nullptr, nullptr);
    GtkFileChooser * chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, !save && opts->multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : opts->filters) {
        GtkFileFilter * filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns) {
            gtk_file_filter_add_pattern(filter, p.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
    apply_default_path(chooser, opts->default_path, save);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto * job = new file_dialog_job{dialog, !save && opts->multiple, std::move(r)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), job);
    g_host->open_file_dialog = dialog;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_message_dialog_response(GtkDialog * dialog, gint, gpointer data) {
    auto * answer = static_cast<reply *>(data);
    answer->resolve("true");
    delete answer;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message_dialog(const std::string& args_json, reply r) {
    auto opts = read_dialog_options(args_json);
    if (!opts) {
        r.reject(opts.error());
        return;
    }
    if (answer_from_test_queue("plugin:dialog|message", args_json, r)) {
        return;
    }
    const GtkMessageType type = opts->kind == "error"     ? GTK_MESSAGE_ERROR
                              : opts->kind == "warning"   ? GTK_MESSAGE_WARNING
                                                          : GTK_MESSAGE_INFO;
    GtkWidget * dialog = gtk_message_dialog_new(GTK_WINDOW(g_host->window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK,
                                                "%s", opts->message.c_str());
    if (!opts->title.empty()) {
        gtk_window_set_title(GTK_WINDOW(dialog), opts->title.c_str());
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog_response), new reply(std::move(r)));
    gtk_widget_show(dialog);
}

// ---- "plugin:" commands ------------------------------------------------------------------------------------------
std::string json_text(const json& j) {
    return j.dump(-1, ' ', true, json::error_handler_t::replace);
}

void run_plugin_command(const std::string& name, const std::string& args_json, reply r) {
    auto admitted = app_config::check_command(g_host->ctx->acl, "main", /*local_page=*/true, name);
    if (!admitted) {
        r.reject(admitted.error());
        return;
    }
    const json args = json::parse(args_json, nullptr, false);
    const auto& app = g_host->ctx->app;

    if (name == "plugin:dialog|open") {
        show_file_dialog(false, "plugin:dialog|open", args_json, std::move(r));
    } else if (name == "plugin:dialog|save") {
        show_file_dialog(true, "plugin:dialog|save", args_json, std::move(r));
    } else if (name == "plugin:dialog|message") {
        show_message_dialog(args_json, std::move(r));
    } else if (name == "plugin:opener|open_url") {
        auto url = args.find("url");
        if (url == args.end() || !url->is_string()) {
            r.reject("invalid args `url` for command `open_url`: expected a string");
            return;
        }
        const std::string u = url->get<std::string>();
        if (auto ok = app_config::check_opener_url(g_host->ctx->acl, u); !ok) {
            r.reject(ok.error());
            return;
        }
        if (auto opened = open_url(u); !opened) {
            r.reject(opened.error());
            return;
        }
        r.resolve("null");
    } else if (name == "plugin:event|listen") {
        // Listeners live in the page (window.__ZORVIK__.__dispatch); the host only hands out an id.
        r.resolve(std::to_string(g_host->next_listener_id++));
    } else if (name == "plugin:event|unlisten") {
        r.resolve("null");
    } else if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
        auto event = args.find("event");
        if (event == args.end() || !event->is_string()) {
            r.reject("invalid args `event` for command `emit`: expected a string");
            return;
        }
        const auto payload = args.contains("payload") ? args["payload"] : json(nullptr);
        if (auto sent = emit(event->get<std::string>(), json_text(payload)); !sent) {
            r.reject(sent.error());
            return;
        }
        r.resolve("null");
    } else if (name == "plugin:app|name") {
        r.resolve(json_text(app.product_name));
    } else if (name == "plugin:app|version") {
        r.resolve(json_text(app.version_text));
    } else if (name == "plugin:app|identifier") {
        r.resolve(json_text(app.identifier));
    } else if (name == "plugin:app|host_version") {
        r.resolve(json_text(std::to_string(webkit_get_major_version()) + "." +
                            std::to_string(webkit_get_minor_version()) + "." +
                            std::to_string(webkit_get_micro_version())));
    } else if (name == "plugin:app|supports_multiple_windows") {
        r.resolve("false");
    } else if (name == "plugin:window|title") {
        r.resolve(json_text(std::string(gtk_window_get_title(GTK_WINDOW(g_host->window)))));
    } else if (name == "plugin:window|is_focused") {
        r.resolve(gtk_window_is_active(GTK_WINDOW(g_host->window)) ? "true" : "false");
    } else if (name == "plugin:window|inner_size" || name == "plugin:window|outer_size") {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(g_host->window), &w, &h);
        r.resolve(json_text({{"width", w}, {"height", h}}));
    } else {
        r.reject("Command " + name + " is not available on this platform");
    }
}

// ---- test-only commands ------------------------------------------------------------------------------------------
#ifdef ZORVIK_TEST_HOOKS
void deliver_drop(const std::vector<std::string>& paths, double x, double y);

// Commands a WebDriver test uses to stand in for what it cannot do itself: press native dialogs, drop files.
bool run_test_command(const std::string& name, const std::string& args_json, reply& r) {
    if (!test_mode.load() || !name.starts_with("__test:")) {
        return false;
    }
    const json args = json::parse(args_json, nullptr, false);
    if (name == "__test:dialog_answers") {
        // {"answers":[<reply>, ...]}: the next dialogs answer these instead of opening.
        for (const auto& a : args.value("answers", json::array())) {
            g_host->dialog_answers.push_back(json_text(a));
        }
        r.resolve("null");
    } else if (name == "__test:dialog_log") {
        r.resolve(json_text(g_host->dialog_log));
        g_host->dialog_log = json::array();
    } else if (name == "__test:drop") {
        // {"uriList": "<text/uri-list>", "x": n, "y": n}: the same path a real drop takes after GTK hands over.
        deliver_drop(parse_uri_list(args.value("uriList", std::string())), args.value("x", 0.0),
                     args.value("y", 0.0));
        r.resolve("null");
    } else if (name == "__test:dialog_shown") {
        // The file dialog on screen: its set-up, and which of the probe names each of its filters admits.
        GtkFileChooserNative * dialog = g_host->open_file_dialog;
        if (dialog == nullptr) {
            r.resolve("null");
            return true;
        }
        GtkFileChooser * chooser = GTK_FILE_CHOOSER(dialog);
        json filters = json::array();
        GSList * list = gtk_file_chooser_list_filters(chooser);
        for (GSList * l = list; l != nullptr; l = l->next) {
            auto * filter = GTK_FILE_FILTER(l->data);
            json admits = json::array();
            for (const auto& probe : args.value("probe", json::array())) {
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
        const auto action = gtk_file_chooser_get_action(chooser);
        g_autofree char * current_name =
            action == GTK_FILE_CHOOSER_ACTION_SAVE ? gtk_file_chooser_get_current_name(chooser) : nullptr;
        r.resolve(json_text({{"action", action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "save"
                                        : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder"
                                                                                          : "open"},
                             {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser))},
                             {"confirmOverwrite",
                              static_cast<bool>(gtk_file_chooser_get_do_overwrite_confirmation(chooser))},
                             {"currentName", current_name ? current_name : ""},
                             {"filters", filters}}));
    } else if (name == "__test:dialog_respond") {
        // {"folder": "...", "name": "..."} accepts a save dialog with that file; anything else cancels.
        GtkFileChooserNative * dialog = g_host->open_file_dialog;
        if (dialog == nullptr) {
            r.reject("no file dialog is shown");
            return true;
        }
        struct responder {
            GtkFileChooserNative * dialog;
            std::string            folder;
            reply                  answer;
            int                    ticks = 0;
        };
        auto * job = new responder{dialog, args.value("folder", std::string()), r};
        if (!job->folder.empty()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), job->folder.c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), args.value("name", std::string()).c_str());
        }
        // The chooser changes folder asynchronously: answer once it shows the folder (or after 5 s).
        g_timeout_add(20, +[](gpointer data) -> gboolean {
            auto * j = static_cast<responder *>(data);
            g_autofree char * now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(j->dialog));
            const bool there = j->folder.empty() || (now != nullptr && j->folder == now);
            if (!there && ++j->ticks < 250) {
                return G_SOURCE_CONTINUE;
            }
            gtk_native_dialog_hide(GTK_NATIVE_DIALOG(j->dialog));
            g_signal_emit_by_name(j->dialog, "response", j->folder.empty() ? GTK_RESPONSE_CANCEL
                                                                           : GTK_RESPONSE_ACCEPT);
            j->answer.resolve("null");
            delete j;
            return G_SOURCE_REMOVE;
        }, job);
    } else if (name == "__test:close_window") {
        // What the title bar's close button does; the window goes once this answer is on its way.
        r.resolve("null");
        g_idle_add(+[](gpointer) -> gboolean {
            if (g_host != nullptr && g_host->window != nullptr) {
                gtk_window_close(GTK_WINDOW(g_host->window));
            }
            return G_SOURCE_REMOVE;
        }, nullptr);
    } else if (name == "__test:state") {
        std::lock_guard<std::mutex> lock(opened_mutex);
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(g_host->window), &w, &h);
        r.resolve(json_text({{"activations", g_host->activations},
                             {"presents", g_host->presents},
                             {"setupDone", g_host->setup_done},
                             {"title", gtk_window_get_title(GTK_WINDOW(g_host->window))},
                             {"pid", static_cast<int>(getpid())},
                             {"width", w},
                             {"height", h},
                             {"resizable", static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(g_host->window)))},
                             {"hasIcon", gtk_window_get_icon(GTK_WINDOW(g_host->window)) != nullptr},
                             {"openedUrls", g_host->opened_urls},
                             {"zoomLevel", webkit_web_view_get_zoom_level(g_host->view)},
                             {"viewTakesDrops", gtk_drag_dest_get_target_list(GTK_WIDGET(g_host->view)) != nullptr},
                             {"windowTakesDrops", gtk_drag_dest_get_target_list(g_host->window) != nullptr},
                             {"pageUri", webkit_web_view_get_uri(g_host->view)
                                             ? webkit_web_view_get_uri(g_host->view) : ""}}));
    } else {
        r.reject("unknown test command " + name);
    }
    return true;
}
#endif

// ---- the bridge --------------------------------------------------------------------------------------------------
gboolean on_bridge_message(WebKitUserContentManager *, JSCValue * message, WebKitScriptMessageReply * raw,
                           gpointer) {
    auto state    = std::make_shared<detail::reply_state>();
    state->reply  = webkit_script_message_reply_ref(raw);
    state->js_ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    reply r(state);

    // Only the application's own page, in the top frame, reaches the commands: the view must show the embedded page,
    // and the message must carry the token that only the injected invoke() of the top frame knows.
    const char * page = g_host != nullptr && g_host->view != nullptr ? webkit_web_view_get_uri(g_host->view) : nullptr;
    if (!is_app_page(page) || !jsc_value_is_string(message)) {
        r.reject("the bridge answers only the application's page");
        return TRUE;
    }
    g_autofree char * text = jsc_value_to_string(message);
    auto call = read_bridge_message(text, g_host->token);
    if (!call) {
        r.reject(call.error());
        return TRUE;
    }
    state->command = call->command;
    // The host's own commands read the page's arguments with the JSON library, which throws on a value of the
    // wrong type: that is the page's mistake, answered as a rejection, never an end of the program.
    try {
#ifdef ZORVIK_TEST_HOOKS
        if (run_test_command(call->command, call->args_json, r)) {
            return TRUE;
        }
#endif
        if (app_config::is_plugin_command(call->command)) {
            run_plugin_command(call->command, call->args_json, r);
            return TRUE;
        }
    } catch (const std::exception& e) {
        r.reject("invalid args for command " + call->command + ": " + e.what());
        return TRUE;
    }
    if (!g_host->hooks.command) {
        r.reject("unknown command " + call->command);
        return TRUE;
    }
    guarded("the command hook", [&] { g_host->hooks.command(call->command, std::move(call->args_json), r); });
    return TRUE;
}

// ---- navigation lock-down ----------------------------------------------------------------------------------------
// The view shows the embedded application page and nothing else, not even another path of its own scheme (a
// "not found" there would leave the user on a bare page with no way back). A link inside the opener's scope goes to
// the system browser; everything else is ignored. New windows are never created.
void hand_link_to_browser(const char * uri) {
    if (uri != nullptr && app_config::check_opener_url(g_host->ctx->acl, uri)) {
        (void)open_url(uri);
    }
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision * decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto * nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction * action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char * uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (webkit_navigation_action_is_user_gesture(action)) {
        hand_link_to_browser(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget * on_create(WebKitWebView *, WebKitNavigationAction *, gpointer) {
    return nullptr;
}

gboolean on_context_menu(WebKitWebView *, WebKitContextMenu *, GdkEvent *, WebKitHitTestResult * hit, gpointer) {
    // Text fields keep their menu (cut, copy, paste); the page itself uses the right button for panning.
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

// Events wait while a page is loading and flow once it has loaded: by then the page's scripts have run and
// registered their listeners, so an event sent during start-up is not lost to a page that is not listening yet.
void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_STARTED) {
        detail::events_detach();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        detail::events_attach();
    }
}

// ---- file drops --------------------------------------------------------------------------------------------------
void deliver_drop(const std::vector<std::string>& paths, double x, double y) {
    (void)emit(drop_event, drop_payload(paths, x, y));
}

void on_drag_data_received(GtkWidget *, GdkDragContext * drag, gint x, gint y, GtkSelectionData * data, guint,
                           guint time, gpointer) {
    const guchar * raw = gtk_selection_data_get_data(data);
    const gint     len = gtk_selection_data_get_length(data);
    const bool     ok  = raw != nullptr && len > 0;
    if (ok) {
        deliver_drop(parse_uri_list(std::string_view(reinterpret_cast<const char *>(raw),
                                                     static_cast<std::size_t>(len))),
                     x, y);
    }
    gtk_drag_finish(drag, ok, FALSE, time);
}

// WebKit would navigate to a dropped file. The view stops being a drop target; the window takes drops instead
// and hands the paths to the page as an event.
void take_over_drops(GtkWidget * window, GtkWidget * view) {
    gtk_drag_dest_unset(view);
    static const GtkTargetEntry targets[] = {{const_cast<gchar *>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
}

// ---- automation (test builds) ------------------------------------------------------------------------------------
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

// ---- application life --------------------------------------------------------------------------------------------
void on_startup(GApplication *, gpointer) {
    g_host->web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(g_host->web_context, "zorvik", on_page_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(g_host->web_context, "asset", on_asset_request, nullptr, nullptr);
    WebKitSecurityManager * security = webkit_web_context_get_security_manager(g_host->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "zorvik");
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zorvik");
    if (g_host->automation) {
        webkit_web_context_set_automation_allowed(g_host->web_context, TRUE);
        g_signal_connect(g_host->web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    g_host->ucm   = webkit_user_content_manager_new();
    g_host->token = random_token();
    const std::string script = host_script(g_host->token);
    WebKitUserScript * user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(g_host->ucm, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(g_host->ucm, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(g_host->ucm, "bridge", nullptr);
}

GdkPixbuf * icon_pixbuf(const app_config::context& ctx) {
    GBytes * bytes = g_bytes_new(ctx.icon.data(), ctx.icon.size());
    GdkPixbuf * pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, app_config::icon_size,
                                               app_config::icon_size, app_config::icon_size * 4);
    g_bytes_unref(bytes);
    return pb;
}

void create_main_window(GtkApplication * app) {
    const app_config::window_config * cfg = g_host->ctx->find_window("main");
    if (cfg == nullptr) {
        support::fatal("the application context has no window \"main\"");
    }
    GtkWidget * window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), cfg->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(cfg->width), static_cast<int>(cfg->height));
    gtk_window_set_resizable(GTK_WINDOW(window), cfg->resizable);
    GdkGeometry geometry{};
    geometry.min_width  = static_cast<int>(cfg->min_width);
    geometry.min_height = static_cast<int>(cfg->min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    GdkPixbuf * icon = icon_pixbuf(*g_host->ctx);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);

    WebKitSettings * settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    GtkWidget * view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_host->web_context,
                                               "user-content-manager", g_host->ucm, "settings", settings,
                                               "is-controlled-by-automation", g_host->automation ? TRUE : FALSE,
                                               nullptr));
    g_object_unref(settings);
    g_host->view   = WEBKIT_WEB_VIEW(view);
    g_host->window = window;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    // The view's "close" (the page's window.close(), the same request as the refused plugin:window|close) is left
    // unanswered: only the title bar's close button ends the program.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer) {
                         detail::events_detach();
                         running.store(false);
                         g_host->view   = nullptr;
                         g_host->window = nullptr;
                     }),
                     nullptr);

    gtk_container_add(GTK_CONTAINER(window), view);
    take_over_drops(window, view);
    webkit_web_view_load_uri(g_host->view, (std::string(page_origin) + cfg->url).c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

void on_activate(GtkApplication * app, gpointer) {
    ++g_host->activations;
    if (g_host->window != nullptr) {
        // A second start: show and focus the window we have; nothing else.
        gtk_widget_show(g_host->window);
        gtk_window_present(GTK_WINDOW(g_host->window));
        ++g_host->presents;
        return;
    }
    if (g_host->setup_done) {
        return;  // the window was closed and the application is on its way out
    }
    create_main_window(app);
    running.store(true);
    if (g_host->hooks.setup) {
        guarded("the set-up hook", [] { g_host->hooks.setup(); });
    }
    g_host->setup_done = true;
}

void on_shutdown(GApplication *, gpointer) {
    running.store(false);
    detail::events_detach();
    // Hand our clipboard contents to a clipboard manager, if one runs.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (g_host->hooks.exit) {
        guarded("the exit hook", [] { g_host->hooks.exit(); });
    }
}

}  // namespace

// ---- reply -------------------------------------------------------------------------------------------------------
namespace detail {

void reply_state::complete(std::string wire) noexcept {
    if (done.exchange(true)) {
        return;
    }
    WebKitScriptMessageReply * r = std::exchange(reply, nullptr);
    JSCContext *               c = std::exchange(js_ctx, nullptr);
    if (r == nullptr) {
        return;
    }
    auto hand_over = [r, c, wire = std::move(wire)] {
        JSCValue * value = jsc_value_new_string(c, wire.c_str());
        webkit_script_message_reply_return_value(r, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
    };
    try {
        if (is_main_thread()) {
            hand_over();
        } else {
            post_to_main(std::move(hand_over));
        }
    } catch (...) {
        // Out of memory while queuing: the page's promise stays pending; nothing else can be done here.
    }
}

reply_state::~reply_state() {
    if (!done.load()) {
        complete(reply_err_text("command ended without a reply"));
    }
}

}  // namespace detail

reply::reply(std::shared_ptr<detail::reply_state> state) noexcept : state_(std::move(state)) {}

void reply::resolve(std::string json_text) const {
    auto wire = reply_ok_text(json_text);
    if (!wire) {
        state_->complete(reply_err_text("invalid reply from " + state_->command));
        return;
    }
    state_->complete(std::move(*wire));
}

void reply::reject(std::string error_text) const {
    state_->complete(reply_err_text(error_text));
}

bool reply::is_done() const noexcept {
    return state_->done.load();
}

// ---- shared internals --------------------------------------------------------------------------------------------
namespace detail {

void mark_main_thread() noexcept {
    main_id = std::this_thread::get_id();
    main_known.store(true);
}

bool is_main_thread() noexcept {
    return main_known.load() && std::this_thread::get_id() == main_id;
}

void post_to_main(std::function<void()> fn) {
    auto * heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto * f = static_cast<std::function<void()> *>(data);
            guarded("a main-loop task", [f] { (*f)(); });
            return G_SOURCE_REMOVE;
        },
        heap, +[](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

bool host_is_running() noexcept {
    return running.load();
}

void evaluate_in_page(const std::string& script) {
    if (g_host == nullptr || g_host->view == nullptr) {
        return;
    }
    webkit_web_view_evaluate_javascript(g_host->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

bool test_mode_enabled() noexcept {
    return test_mode.load();
}

void record_opened_url(const std::string& url) {
    std::lock_guard<std::mutex> lock(opened_mutex);
    if (g_host != nullptr) {
        g_host->opened_urls.push_back(url);
    }
}

}  // namespace detail

// ---- run_app -----------------------------------------------------------------------------------------------------
namespace {

// Why GTK could not start, for the one line the program prints.
std::string no_display_text() {
    const char * x11     = std::getenv("DISPLAY");
    const char * wayland = std::getenv("WAYLAND_DISPLAY");
    const bool   has_x11     = x11 != nullptr && *x11 != '\0';
    const bool   has_wayland = wayland != nullptr && *wayland != '\0';
    if (!has_x11 && !has_wayland) {
        return "cannot open the window: no display (DISPLAY and WAYLAND_DISPLAY are not set)";
    }
    std::string named;
    if (has_wayland) {
        named += std::string("WAYLAND_DISPLAY=") + wayland;
    }
    if (has_x11) {
        named += std::string(named.empty() ? "" : ", ") + "DISPLAY=" + x11;
    }
    return "cannot open the window: the display cannot be opened (" + named + ")";
}

}  // namespace

std::expected<int, std::string> run_app(const app_config::context& ctx, app_hooks hooks) {
    // GtkApplication opens the display inside its start-up and, when it cannot, prints GTK's own warning and ends
    // the process with exit code 1; opened here first, a missing display is an error the program reports itself.
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(no_display_text());
    }
    detail::mark_main_thread();
    host_state state;
    state.ctx        = &ctx;
    state.hooks      = std::move(hooks);
    state.automation = read_automation_switch();
    test_mode.store(state.automation);
    g_host = &state;

    g_set_prgname(ctx.app.identifier.c_str());
    g_set_application_name(ctx.app.product_name.c_str());
    GtkApplication * app = gtk_application_new(ctx.app.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    state.app = app;
    g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), nullptr);

    // The program takes no arguments of its own; GApplication must not try to open any as files.
    char   prog[]   = "zorvik";
    char * argv[]   = {prog, nullptr};
    const int code  = g_application_run(G_APPLICATION(app), 1, argv);

    g_object_unref(app);
    if (state.ucm != nullptr) {
        g_object_unref(state.ucm);
    }
    if (state.web_context != nullptr) {
        g_object_unref(state.web_context);
    }
    g_host = nullptr;
    return code;
}

}  // namespace desktop
