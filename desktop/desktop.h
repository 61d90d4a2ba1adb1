// The desktop host: Zorvik's window (GTK 3 + WebKitGTK 4.1) and the platform services the program needs.
//
// This library is the only code that touches GTK, WebKit, GLib or the OS folders. The program hands run_app the
// application context and three hooks; the host creates the single-instance application and the window `main`,
// serves the embedded page, and carries commands from the page to the command hook and events back to the page.
//
//     desktop::app_hooks hooks;
//     hooks.setup   = [] { /* window `main` exists; no command has been dispatched yet */ };
//     hooks.command = [](std::string_view name, std::string args_json, desktop::reply r) { r.resolve("null"); };
//     hooks.exit    = [] { /* the event loop is ending */ };
//     auto code = desktop::run_app(*ctx, std::move(hooks));   // an error when there is no display
#pragma once

#include "desktop/clipboard.h"
#include "desktop/folders.h"
#include "desktop/opener.h"

#include <expected>     // std::expected
#include <functional>   // std::function
#include <memory>       // std::shared_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace app_config {
struct context;
}

namespace desktop {

namespace detail {
struct reply_state;
}

// The answer to one command call from the page. Copyable; the copies share one answer. Complete it exactly once,
// from any thread, now or later: resolve with a JSON text (the value the page's promise resolves to) or reject with
// an error text (the page's promise rejects with that bare text). Later completions are ignored. When the last copy
// is destroyed without an answer, the call is rejected with "command ended without a reply".
class reply {
public:
    explicit reply(std::shared_ptr<detail::reply_state> state) noexcept;

    // A text that is not valid JSON rejects the call with "invalid reply from <command>" instead.
    void               resolve(std::string json_text) const;
    void               reject(std::string error_text) const;
    [[nodiscard]] bool is_done() const noexcept;

private:
    std::shared_ptr<detail::reply_state> state_;
};

struct app_hooks {
    // Once, on the main thread, after the window `main` exists and before any command is dispatched.
    std::function<void()> setup;
    // On the main thread, for every call whose name does not start with "plugin:" (those are the host's own).
    // args_json is the JSON object of named arguments ("{}" when the page passed none).
    std::function<void(std::string_view command, std::string args_json, reply r)> command;
    // Once, on the main thread, when the event loop reports that the application exits.
    std::function<void()> exit;
};

// Runs the application until its last window closes; returns the process exit code.
// A second start while an instance runs on the same D-Bus session shows and focuses that instance's window `main`
// and returns 0 without creating a window. Fails, before any hook runs, when no display can be opened (the text
// says which). Command-line arguments are ignored (a test build of the program reads one flag, see docs/desktop.md).
// Must be called once, on the main thread; the context must outlive the call.
[[nodiscard]] std::expected<int, std::string> run_app(const app_config::context & ctx, app_hooks hooks);

// Sends an event to the page: window.__ZORVIK__.__dispatch(event, payload). Callable from any thread; all events go
// through one first-in-first-out queue onto the main loop and reach the page in the order of the calls. Events sent
// before the window exists, or while the page is loading, wait until it has loaded. Fails, sending nothing, when the
// event name is not made of letters, digits and ":-_/" or when payload_json is not valid JSON.
[[nodiscard]] std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json);

// The page holds work that closing the window would lose. While it says so, the title bar's close button (or the
// window manager's close) keeps window `main` open and sends the page the event "zorvik:close-requested" ({}), and
// the page answers with answer_close_request. A page that loads afresh holds nothing, so a load turns it off again.
// Callable from any thread.
void ask_before_close(bool ask);

// The page's answer to the close it was asked about: true closes window `main` as the title bar's button does (the
// program ends), false keeps it. Fails with "no close was requested" when no close waits for an answer, so the page
// cannot close the window on its own. Callable from any thread.
[[nodiscard]] std::expected<void, std::string> answer_close_request(bool close);

}  // namespace desktop
