// The desktop host: the single-instance GtkApplication, window `main` with its WebKitWebView, the command bridge,
// the navigation lock-down and the native file drop. The schemes, the dialogs, the "plugin:" commands, the reply
// path, the registration on the session bus, the close question and the test mode live in files of their own.
//
// Everything here runs on the main thread, except reply completion and emit, which hand over to it. No C++
// exception leaves a GLib callback: the hooks are called inside a guard that turns one into fatal().
#include "desktop/desktop.h"

#include "app-config/app_config.h"
#include "desktop/bridge_protocol.h"
#include "desktop/bus_registration.h"
#include "desktop/close_request.h"
#include "desktop/drop_list.h"
#include "desktop/host_impl.h"
#include "desktop/host_state.h"
#include "desktop/plugin_commands.h"
#include "desktop/reply_state.h"
#include "desktop/test_mode.h"
#include "desktop/uri_schemes.h"
#include "support/fatal.h"
#include "support/thread.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>       // std::atomic
#include <cstdlib>      // std::getenv
#include <list>         // std::list
#include <memory>       // std::make_shared
#include <mutex>        // std::mutex
#include <new>          // std::bad_alloc
#include <string_view>  // std::string_view
#include <thread>       // std::thread::id
#include <vector>       // std::vector

namespace desktop {

namespace detail {

host_state * g_host = nullptr;

}  // namespace detail

namespace {

using detail::g_host;
using detail::host_state;
using detail::is_app_page;
using detail::page_origin;

constexpr const char * drop_event = "zorvik:drag-drop";

// ---- main-thread identity and hand-off ---------------------------------------------------------------------------
std::atomic<bool> main_known{false};
std::thread::id   main_id;
std::atomic<bool> running{false};

// ---- the bridge --------------------------------------------------------------------------------------------------
gboolean answer_bridge_message(JSCValue * message, WebKitScriptMessageReply * raw) {
    auto state    = std::make_shared<detail::reply_state>();
    state->reply  = webkit_script_message_reply_ref(raw);
    state->js_ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    reply r(state);
    state->prepare();

    // Only the application's own page, in the top frame, reaches the commands: the view must show the embedded page,
    // and the message must carry the token that only the injected invoke() of the top frame knows.
    const char * page = g_host != nullptr && g_host->view != nullptr ? webkit_web_view_get_uri(g_host->view) : nullptr;
    if (!is_app_page(page) || !jsc_value_is_string(message)) {
        r.reject("the bridge answers only the application's page");
        return TRUE;
    }
    // The whole message as its bytes: a C string would end at a NUL inside it and pass only what comes before.
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(message);
    gsize        size       = 0;
    const auto * data       = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    auto         call       = read_bridge_message(std::string_view(data != nullptr ? data : "", size), g_host->token);
    if (!call) {
        r.reject(call.error());
        return TRUE;
    }
    state->command = call->command;
    // The host's own commands read the page's arguments with the JSON library, which throws on a value of the
    // wrong type: that is the page's mistake, answered as a rejection, never an end of the program.
    try {
        if (detail::run_test_command(call->command, call->args_json, r)) {
            return TRUE;
        }
        if (app_config::is_plugin_command(call->command)) {
            detail::run_plugin_command(call->command, call->args_json, r);
            return TRUE;
        }
    } catch (const std::exception & e) {
        r.reject("invalid args for command " + call->command + ": " + e.what());
        return TRUE;
    }
    if (!g_host->hooks.command) {
        r.reject("unknown command " + call->command);
        return TRUE;
    }
    support::guarded("the command hook", [&] { g_host->hooks.command(call->command, std::move(call->args_json), r); });
    return TRUE;
}

// WebKit calls this from C, so nothing may leave it. Memory that runs out while a message is read or answered ends
// that call alone: its reply, once made, answers "command ended without a reply" as it goes, and the window goes on.
gboolean on_bridge_message(WebKitUserContentManager *, JSCValue * message, WebKitScriptMessageReply * raw,
                           gpointer) noexcept {
    try {
        return answer_bridge_message(message, raw);
    } catch (const std::bad_alloc &) {
        return TRUE;
    }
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

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision * decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto *                   nav    = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction * action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char *             uri    = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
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
        detail::forget_close_request();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        detail::events_attach();
    }
}

// ---- file drops --------------------------------------------------------------------------------------------------
void on_drag_data_received(GtkWidget *, GdkDragContext * drag, gint x, gint y, GtkSelectionData * data, guint,
                           guint time, gpointer) {
    const guchar * raw = gtk_selection_data_get_data(data);
    const gint     len = gtk_selection_data_get_length(data);
    const bool     ok  = raw != nullptr && len > 0;
    if (ok) {
        detail::deliver_drop(parse_uri_list(
                                 std::string_view(reinterpret_cast<const char *>(raw), static_cast<std::size_t>(len))),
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

// ---- application life --------------------------------------------------------------------------------------------
void on_startup(GApplication *, gpointer) {
    g_host->web_context = webkit_web_context_new_ephemeral();
    detail::register_uri_schemes(g_host->web_context);
    if (g_host->automation) {
        detail::allow_automation(g_host->web_context);
    }

    g_host->ucm               = webkit_user_content_manager_new();
    g_host->token             = random_token();
    const std::string  script = host_script(g_host->token, g_host->automation);
    WebKitUserScript * user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(g_host->ucm, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(g_host->ucm, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(g_host->ucm, "bridge", nullptr);
}

GdkPixbuf * icon_pixbuf(const app_config::context & ctx) {
    GBytes *    bytes = g_bytes_new(ctx.icon.data(), ctx.icon.size());
    GdkPixbuf * pb    = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, app_config::icon_size,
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
    GtkWidget * view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_host->web_context, "user-content-manager", g_host->ucm,
                     "settings", settings, "is-controlled-by-automation", g_host->automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_host->view   = WEBKIT_WEB_VIEW(view);
    g_host->window = window;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    // The view's "close" (the page's window.close(), the same request as the refused plugin:window|close) is left
    // unanswered: only the title bar's close button ends the program, after asking the page when it holds unsaved
    // work.
    detail::watch_close_requests(window, WEBKIT_WEB_VIEW(view));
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
        support::guarded("the set-up hook", [] { g_host->hooks.setup(); });
    }
    g_host->setup_done = true;
}

void on_shutdown(GApplication *, gpointer) {
    running.store(false);
    detail::events_detach();
    // Hand our clipboard contents to a clipboard manager, if one runs.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (g_host->hooks.exit) {
        support::guarded("the exit hook", [] { g_host->hooks.exit(); });
    }
}

}  // namespace

void detail::deliver_drop(const std::vector<std::string> & paths, double x, double y) {
    (void)emit(drop_event, drop_payload(paths, x, y));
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

namespace {

gboolean dispatch_wake_source(GSource * source, GSourceFunc run, gpointer) {
    g_source_set_ready_time(source, -1);  // asleep until the next wake
    return run(nullptr);
}

GSourceFuncs wake_source_funcs{nullptr, nullptr, &dispatch_wake_source, nullptr, nullptr, nullptr};

// The tasks for the main thread, run by one source made when run_app starts.
struct main_tasks {
    std::mutex                       mutex;
    std::list<std::function<void()>> queue;  // a list, so that a task made ahead can be spliced in
    GSource *                        source = nullptr;
};

main_tasks & tasks() {
    static main_tasks t;
    return t;
}

gboolean run_main_tasks(gpointer) {
    std::list<std::function<void()>> batch;
    {
        std::lock_guard lock(tasks().mutex);
        batch.swap(tasks().queue);
    }
    for (auto & f : batch) {
        support::guarded("a main-loop task", [&f] { f(); });
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

GSource * make_wake_source(GSourceFunc run) {
    GSource * source = g_source_new(&wake_source_funcs, sizeof(GSource));
    g_source_set_callback(source, run, nullptr, nullptr);
    g_source_set_ready_time(source, -1);
    g_source_attach(source, nullptr);
    return source;
}

void wake_source(GSource * source) noexcept {
    g_source_set_ready_time(source, 0);
}

void post_to_main(std::function<void()> fn) {
    std::lock_guard lock(tasks().mutex);
    if (tasks().source == nullptr) {
        // Before run_app: a source of its own, which a task posted that early may allocate.
        auto * heap = new std::function<void()>(std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto * f = static_cast<std::function<void()> *>(data);
                support::guarded("a main-loop task", [f] { (*f)(); });
                return G_SOURCE_REMOVE;
            },
            heap, +[](gpointer data) { delete static_cast<std::function<void()> *>(data); });
        return;
    }
    tasks().queue.push_back(std::move(fn));
    wake_source(tasks().source);
}

bool post_made_task_to_main(std::list<std::function<void()>> & task) noexcept {
    std::lock_guard lock(tasks().mutex);
    if (tasks().source == nullptr) {
        return false;
    }
    tasks().queue.splice(tasks().queue.end(), task);
    wake_source(tasks().source);
    return true;
}

void start_main_tasks() {
    std::lock_guard lock(tasks().mutex);
    if (tasks().source == nullptr) {
        tasks().source = make_wake_source(&run_main_tasks);
    }
}

bool host_is_running() noexcept {
    return running.load();
}

void evaluate_in_page(const std::string & script) {
    if (g_host == nullptr || g_host->view == nullptr) {
        return;
    }
    webkit_web_view_evaluate_javascript(g_host->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace detail

// ---- run_app -----------------------------------------------------------------------------------------------------
namespace {

// Why GTK could not start, for the one line the program prints.
std::string no_display_text() {
    const char * x11         = std::getenv("DISPLAY");
    const char * wayland     = std::getenv("WAYLAND_DISPLAY");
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

GtkApplication * new_application(const app_config::context & ctx) {
    GtkApplication * app = gtk_application_new(ctx.app.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
    return app;
}

}  // namespace

std::expected<int, std::string> run_app(const app_config::context & ctx, app_hooks hooks) {
    // GtkApplication opens the display inside its start-up and, when it cannot, prints GTK's own warning and ends
    // the process with exit code 1; opened here first, a missing display is an error the program reports itself.
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(no_display_text());
    }
    detail::mark_main_thread();
    detail::start_main_tasks();
    host_state state;
    state.ctx        = &ctx;
    state.hooks      = std::move(hooks);
    state.automation = detail::read_test_switch();
    g_host           = &state;

    g_set_prgname(ctx.app.identifier.c_str());
    g_set_application_name(ctx.app.product_name.c_str());
    const auto registered = detail::register_application(ctx, [&ctx] { return new_application(ctx); });
    if (!registered) {
        g_host = nullptr;
        return std::unexpected(registered.error());
    }
    GtkApplication * app = *registered;
    state.app            = app;

    // The program takes no arguments of its own; GApplication must not try to open any as files.
    char      prog[] = "zorvik";
    char *    argv[] = {prog, nullptr};
    const int code   = g_application_run(G_APPLICATION(app), 1, argv);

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
