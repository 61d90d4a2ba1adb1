// The reply path: a command's answer goes back to the page's pending promise exactly once, on the main thread,
// whichever thread completes it.
#include "desktop/desktop.h"

#include "desktop/bridge_protocol.h"
#include "desktop/host_impl.h"
#include "desktop/reply_state.h"

#include <new>      // std::bad_alloc
#include <string>   // std::string
#include <utility>  // std::exchange

namespace desktop {

namespace detail {

namespace {

// Gives the answer to the page and lets go of the message; main thread.
void hand_over_now(WebKitScriptMessageReply * r, JSCContext * c, const std::string & wire) {
    JSCValue * value = jsc_value_new_string(c, wire.c_str());
    webkit_script_message_reply_return_value(r, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(r);
    g_object_unref(c);
}

}  // namespace

void reply_state::prepare() {
    out_of_memory_wire_ = reply_err_text("out of memory");
    hand_over_          = std::make_shared<reply_hand_over>();
    hand_over_task_.emplace_back([slot = hand_over_] {
        WebKitScriptMessageReply * r = std::exchange(slot->reply, nullptr);
        if (r != nullptr) {
            hand_over_now(r, std::exchange(slot->js_ctx, nullptr), slot->wire);
        }
    });
}

void reply_state::complete(std::string wire) noexcept {
    if (done.exchange(true)) {
        return;
    }
    deliver(std::move(wire));
}

void reply_state::complete_out_of_memory() noexcept {
    if (done.exchange(true)) {
        return;
    }
    deliver(std::move(out_of_memory_wire_));
}

void reply_state::deliver(std::string wire) noexcept {
    WebKitScriptMessageReply * r = std::exchange(reply, nullptr);
    JSCContext *               c = std::exchange(js_ctx, nullptr);
    if (r == nullptr) {
        return;
    }
    if (is_main_thread()) {
        hand_over_now(r, c, wire);
        return;
    }
    // The task made ahead: queuing it allocates nothing.
    if (hand_over_ && !hand_over_task_.empty()) {
        hand_over_->reply  = r;
        hand_over_->js_ctx = c;
        hand_over_->wire   = std::move(wire);
        if (post_made_task_to_main(hand_over_task_)) {
            return;
        }
        hand_over_->reply  = nullptr;
        hand_over_->js_ctx = nullptr;
        wire               = std::move(hand_over_->wire);
    }
    try {
        post_to_main([r, c, wire = std::move(wire)] { hand_over_now(r, c, wire); });
    } catch (...) {
        // Out of memory while queuing a reply that was not prepared: the page's promise stays pending.
    }
}

reply_state::~reply_state() {
    if (done.load()) {
        return;
    }
    try {
        complete(reply_err_text("command ended without a reply"));
    } catch (const std::bad_alloc &) {
        complete_out_of_memory();
    }
}

}  // namespace detail

reply::reply(std::shared_ptr<detail::reply_state> state) noexcept : state_(std::move(state)) {}

// Without memory for the answer's text, the page is answered "out of memory" with the text made ahead.
void reply::resolve(std::string json_text) const {
    try {
        auto wire = reply_ok_text(json_text);
        if (!wire) {
            state_->complete(reply_err_text("invalid reply from " + state_->command));
            return;
        }
        state_->complete(std::move(*wire));
    } catch (const std::bad_alloc &) {
        state_->complete_out_of_memory();
    }
}

void reply::reject(std::string error_text) const {
    try {
        state_->complete(reply_err_text(error_text));
    } catch (const std::bad_alloc &) {
        state_->complete_out_of_memory();
    }
}

bool reply::is_done() const noexcept {
    return state_->done.load();
}

}  // namespace desktop
