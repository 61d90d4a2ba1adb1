// Closing window `main` while the page holds unsaved work: the close waits for the page's answer.
#include "desktop/close_request.h"

#include "desktop/desktop.h"
#include "desktop/host_impl.h"
#include "desktop/host_state.h"

#include <atomic>  // std::atomic

namespace desktop {

namespace {

constexpr const char * close_requested_event = "zorvik:close-requested";

std::atomic<bool> ask_first{false};  // the page holds work a close would lose
std::atomic<bool> waiting{false};    // the page was asked and has not answered yet

gboolean on_delete_event(GtkWidget *, GdkEvent *, gpointer) {
    if (!ask_first.load()) {
        return FALSE;  // the window closes and the program ends
    }
    waiting.store(true);
    (void)emit(close_requested_event, "{}");
    return TRUE;
}

}  // namespace

void ask_before_close(bool ask) {
    ask_first.store(ask);
}

std::expected<void, std::string> answer_close_request(bool close) {
    if (!waiting.exchange(false)) {
        return std::unexpected(std::string("no close was requested"));
    }
    if (close) {
        ask_first.store(false);
        detail::post_to_main([] {
            if (detail::g_host != nullptr && detail::g_host->window != nullptr) {
                gtk_window_close(GTK_WINDOW(detail::g_host->window));
            }
        });
    }
    return {};
}

namespace detail {

void watch_close_requests(GtkWidget * window) {
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
}

void forget_close_request() {
    ask_first.store(false);
    waiting.store(false);
}

bool close_asks_page() {
    return ask_first.load();
}

}  // namespace detail

}  // namespace desktop
