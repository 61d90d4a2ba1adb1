// Window `main` while the page holds unsaved work: a close waits for the page's answer, and the session's logout is
// held back. A page whose web process ends can answer nothing: its question is dropped, and the page loads afresh
// and is told what happened.
#include "desktop/close_request.h"

#include "desktop/desktop.h"
#include "desktop/host_impl.h"
#include "desktop/host_state.h"

#include <atomic>  // std::atomic
#include <string>  // std::string

namespace desktop {

namespace {

constexpr const char * close_requested_event = "zorvik:close-requested";
constexpr const char * page_restarted_event  = "zorvik:page-restarted";

std::atomic<bool> ask_first{false};  // the page holds work a close would lose
std::atomic<bool> waiting{false};    // the page was asked and has not answered yet

guint    logout_cookie     = 0;  // the session's logout held back (main thread)
gint64   last_page_restart = 0;  // when the page was last loaded again after its web process ended (main thread)
gboolean on_delete_event(GtkWidget *, GdkEvent *, gpointer) {
    if (!ask_first.load()) {
        return FALSE;  // the window closes and the program ends
    }
    // A repeat while the page is asked is the same request: the page answers it once.
    waiting.store(true);
    (void)emit(close_requested_event, "{}");
    return TRUE;
}

// Holds back the session's logout while the page holds unsaved work, so that the session asks the user; a session
// without a manager that takes the request leaves the cookie at 0. Main thread.
void hold_logout(bool hold) {
    auto * host = detail::g_host;
    if (host == nullptr || host->app == nullptr) {
        return;
    }
    if (hold && logout_cookie == 0) {
        logout_cookie = gtk_application_inhibit(host->app, GTK_WINDOW(host->window), GTK_APPLICATION_INHIBIT_LOGOUT,
                                                "Erases in the open image are not saved");
    } else if (!hold && logout_cookie != 0) {
        gtk_application_uninhibit(host->app, logout_cookie);
        logout_cookie = 0;
    }
}

const char * termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it ran out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended";
    }
    return "it ended";
}

// The page's web process is gone (a crash, a kill, too much memory): its unsaved work is out of reach and it can
// answer no close, so the window closes as if nothing were held. The page loads again and hears why; a page that
// dies again within ten seconds is left blank rather than loaded over and over, and the title says why.
void on_web_process_terminated(WebKitWebView * view, WebKitWebProcessTerminationReason reason, gpointer) {
    detail::forget_close_request();
    detail::events_detach();  // nothing reaches a dead page; what comes meanwhile waits for the next one
    const std::string why = termination_text(reason);
    g_printerr("zorvik: the window's page stopped: %s\n", why.c_str());
    constexpr gint64 reload_pause_us = 10 * G_USEC_PER_SEC;
    const gint64     now             = g_get_monotonic_time();
    if (last_page_restart != 0 && now - last_page_restart < reload_pause_us) {
        auto * window = detail::g_host != nullptr ? detail::g_host->window : nullptr;
        if (window != nullptr) {
            const std::string title = std::string(gtk_window_get_title(GTK_WINDOW(window))) +
                                      " (the page stopped: " + why + "; close the window)";
            gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        }
        return;
    }
    last_page_restart = now;
    (void)emit(page_restarted_event, "{\"reason\":\"" + why + "\"}");
    webkit_web_view_reload(view);
}

}  // namespace

void ask_before_close(bool ask) {
    ask_first.store(ask);
    detail::post_to_main([ask] { hold_logout(ask && ask_first.load()); });
}

std::expected<void, std::string> answer_close_request(bool close) {
    if (!waiting.exchange(false)) {
        return std::unexpected(std::string("no close was requested"));
    }
    if (close) {
        ask_first.store(false);
        detail::post_to_main([] {
            hold_logout(false);
            if (detail::g_host != nullptr && detail::g_host->window != nullptr) {
                gtk_window_close(GTK_WINDOW(detail::g_host->window));
            }
        });
    }
    return {};
}

namespace detail {

void watch_close_requests(GtkWidget * window, WebKitWebView * view) {
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
}

void forget_close_request() {
    ask_first.store(false);
    waiting.store(false);
    hold_logout(false);
}

bool close_asks_page() {
    return ask_first.load();
}

bool logout_held() {
    return logout_cookie != 0;
}

}  // namespace detail

}  // namespace desktop
