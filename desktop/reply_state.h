// What a reply shares between its copies: the page's pending message and whether it has been answered.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>      // std::atomic
#include <functional>  // std::function
#include <list>        // std::list
#include <memory>      // std::shared_ptr
#include <string>      // std::string

namespace desktop::detail {

// Where an answer waits for the main thread, which hands it to the page.
struct reply_hand_over {
    WebKitScriptMessageReply * reply  = nullptr;
    JSCContext *               js_ctx = nullptr;
    std::string                wire;
};

struct reply_state {
    std::string                command;
    std::atomic<bool>          done{false};
    WebKitScriptMessageReply * reply  = nullptr;  // a reference we hold until the answer is handed over
    JSCContext *               js_ctx = nullptr;  // the context of the message, to build the answer value in

    // Makes, when the message arrives (on the main thread), what answering takes, so that every reply reaches the
    // page however short memory is when it is made, on whichever thread: the answer "out of memory", and the task
    // that hands an answer to the main thread, with its place. Throws std::bad_alloc; a reply not prepared still
    // answers, allocating as it goes.
    void prepare();
    // Hands the wire text to the page (on the main thread) exactly once; any thread.
    void complete(std::string wire) noexcept;
    // Answers "out of memory" with the text made ahead, once, as complete does.
    void complete_out_of_memory() noexcept;
    ~reply_state();

private:
    void deliver(std::string wire) noexcept;

    std::string                      out_of_memory_wire_;
    std::shared_ptr<reply_hand_over> hand_over_;
    std::list<std::function<void()>> hand_over_task_;  // one task, made ahead, that hands hand_over_ to the page
};

}  // namespace desktop::detail
