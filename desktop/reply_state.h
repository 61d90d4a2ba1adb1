// What a reply shares between its copies: the page's pending message and whether it has been answered.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>  // std::atomic
#include <string>  // std::string

namespace desktop::detail {

struct reply_state {
    std::string                command;
    std::atomic<bool>          done{false};
    WebKitScriptMessageReply * reply  = nullptr;  // a reference we hold until the answer is handed over
    JSCContext *               js_ctx = nullptr;  // the context of the message, to build the answer value in

    // Hands the wire text to the page (on the main thread) exactly once; any thread.
    void complete(std::string wire) noexcept;
    ~reply_state();
};

}  // namespace desktop::detail
