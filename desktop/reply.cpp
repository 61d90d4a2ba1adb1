// The reply path: a command's answer goes back to the page's pending promise exactly once, on the main thread,
// whichever thread completes it.
#include "desktop/desktop.h"

#include "desktop/bridge_protocol.h"
#include "desktop/host_impl.h"
#include "desktop/reply_state.h"

#include <string>   // std::string
#include <utility>  // std::exchange

namespace desktop {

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
    if (done.load()) {
        return;
    }
    try {
        complete(reply_err_text("command ended without a reply"));
    } catch (...) {
        // Out of memory for the text: as when queuing fails, the page's promise stays pending.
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

}  // namespace desktop
