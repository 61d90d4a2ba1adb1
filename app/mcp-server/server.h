// The MCP server's protocol side: JSON-RPC 2.0 messages, one per line, in and out. The reading thread hands
// each line to handle_line, which answers what needs no engine at once and queues tool calls for one runner
// thread, so that a cancellation can arrive while a call runs.
//
//     mcp::mcp_server server([](std::string line) { write_to_stdout(line); });
//     server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");   // sends {"jsonrpc":"2.0","id":1,"result":{}}
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>      // std::size_t
#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace mcp {

struct mcp_server_state;
class worker_link;
struct tool_call;
struct tool_context;
struct tool_result;

// What the runner thread does with a checked call: run_tool, or a stand-in in the tests.
using tool_body = tool_result (*)(worker_link & link, const tool_call & call, const tool_context & context);

// The protocol versions this server speaks, newest (and the default) first.
inline constexpr const char * mcp_protocol_versions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// The longest line the server reads: a tool call carries a few paths, a long batch a few thousand. A longer line is
// dropped as it arrives and answered with an error.
inline constexpr std::size_t max_line_bytes = std::size_t{64} << 20;
// How deeply a message's arrays and objects may nest. The JSON library copies and writes a value by recursing once
// per level, so a deeper message is refused before it is parsed.
inline constexpr int max_message_nesting = 64;

class mcp_server {
public:
    // `send` writes one message (without its line end); it is called from the reading and the runner thread, one
    // call at a time.
    explicit mcp_server(std::function<void(std::string)> send);
    mcp_server(std::function<void(std::string)> send, tool_body body);
    ~mcp_server();
    mcp_server(const mcp_server &)             = delete;
    mcp_server & operator=(const mcp_server &) = delete;

    // Handles one line. A line that is not JSON, nests deeper than max_message_nesting, is not a JSON-RPC request,
    // or names an unknown method gets an error answer; a blank line is skipped. Never fails. A line refused for its
    // nesting is answered under the id read from its top level (see request_id.h), or null when none can be read.
    // A line that runs out of memory before it is answered gets the error "out of memory" (JSON-RPC -32603) under
    // that id, and the next line is served as usual.
    void handle_line(std::string_view line);
    // Answers a line longer than max_line_bytes, which was not kept, with an error under `id` (null when none was
    // read from it).
    void refuse_long_line(const nlohmann::json & id);
    // Answers a line that there was no memory to read with the error "out of memory" (JSON-RPC -32603) under `id`
    // (null when none was read from it).
    void refuse_line_without_memory(const nlohmann::json & id);

private:
    std::shared_ptr<mcp_server_state> state_;
};

}  // namespace mcp
