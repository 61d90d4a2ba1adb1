// The command dispatcher: the one entry for every command the front-end invokes.
//
// It matches the name exactly against the 27 commands, gathers the command's inputs in a fixed order (the managed
// AppState, then the JSON arguments by key and type), runs the command and completes the reply once: with the
// value as JSON text, or with an error text. check_updates completes its reply later, from its own thread, and
// download_model reports the download's end by events; both threads answer whatever ends them (see background_task.h).
//
//     bool handled = app::shell::invoke_handler(shell, "segment_point", R"({"x":0.5,"y":0.25})", reply);
//     if (!handled) reply.reject("Command segment_point not found");   // the bridge's own answer
#pragma once

#include "app/shell/app_state.h"

#include <functional>   // std::function
#include <memory>       // std::shared_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace app::shell {

// Settles one pending call of the front-end. Copies share the answer; only the first completion counts. When the
// last copy is destroyed unanswered, the call is rejected: with the fatal() message on a thread that fatal() is
// ending, else with "command ended without a reply". A completion that runs out of memory (std::bad_alloc) while it
// makes its text is made again as a rejection with "out of memory", so `complete` must answer nothing when it throws.
class command_reply {
public:
    using complete_fn = std::function<void(bool ok, std::string text)>;
    explicit command_reply(complete_fn complete);

    void resolve(std::string json_text) const;
    void reject(std::string error_text) const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

// Handles one invocation. args_json is the arguments' JSON text, or none when the call carried a raw byte body;
// text that support::parse_json refuses (nested deeper than its bound, or no JSON) rejects the call with "invalid
// args for command `<name>`: <cause>" before the command runs; a command that runs short of memory (std::bad_alloc)
// is rejected with "out of memory", unless it had answered already. Returns false, leaving the reply untouched, when
// the name is not one of the commands.
bool invoke_handler(shell_context & shell, std::string_view name, const std::optional<std::string> & args_json,
                    const command_reply & reply);

}  // namespace app::shell
