// The server's four tools: their descriptions and schemas, the check of a call's arguments, and running a call
// through the worker link. A fault in the arguments' shape is the client's bug (JSON-RPC invalid params); what a
// user can act on (a relative path, a missing file, nothing found, no networks) is a tool result marked as error.
//
//     auto call = mcp::check_tool_call("find_objects", arguments);    // text for -32602 on failure
//     mcp::tool_result result = mcp::run_tool(link, *call, {});
//     nlohmann::json reply = mcp::tool_result_json(result, /*structured=*/true);
#pragma once

#include "app/mcp-server/worker_link.h"

#include <nlohmann/json.hpp>

#include <expected>     // std::expected
#include <functional>   // std::function
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace mcp {

// The tools as tools/list answers them; output schemas only when the client speaks a version that has them.
[[nodiscard]] nlohmann::json tool_list(bool with_output_schema);

// A call whose tool exists and whose arguments have the right shape; paths are not checked yet.
struct tool_call {
    std::string    name;
    nlohmann::json arguments;
};

// Fails with the text of an invalid-params error: an unknown tool, arguments that are not an object, a missing
// or mistyped argument, an unknown argument, a box whose right or bottom edge is not past its left or top edge.
[[nodiscard]] std::expected<tool_call, std::string> check_tool_call(std::string_view       name,
                                                                    const nlohmann::json & arguments);

struct tool_result {
    bool           is_error = false;
    std::string    text;        // the plain sentence of an error
    nlohmann::json structured;  // the result of a success
    // The call has written its files. Such a result is answered even when the client cancelled the call meanwhile:
    // the cancel came too late to stop the write, and the answer tells the client what was done.
    bool wrote_files = false;
};

// What a running call can do besides answering: report progress (done of total, with a message) and notice
// that the client cancelled it.
struct tool_context {
    std::function<void(std::uint64_t done, std::uint64_t total, const std::string & message)> progress;
    app::worker::cancel_flag                                                                  cancel;
};

// Runs a checked call. Never fails: every failure is a result with is_error.
[[nodiscard]] tool_result run_tool(worker_link & link, const tool_call & call, const tool_context & context);

// The tools/call result: the content (a success's JSON as text, or the sentence), structuredContent when asked.
[[nodiscard]] nlohmann::json tool_result_json(const tool_result & result, bool structured);

}  // namespace mcp
