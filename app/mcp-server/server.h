// The MCP server's protocol side: JSON-RPC 2.0 messages, one per line, in and out. The reading thread hands
// each line to handle_line, which answers what needs no engine at once and queues tool calls for one runner
// thread, so that a cancellation can arrive while a call runs.
//
//     app::mcp_server server([](std::string line) { write_to_stdout(line); });
//     for (std::string line; std::getline(std::cin, line);) server.handle_line(line);
#pragma once

#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace app {

struct mcp_server_state;

// The protocol versions this server speaks, newest (and the default) first.
inline constexpr const char * mcp_protocol_versions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

class mcp_server {
public:
    // `send` writes one message (without its line end); it is called from the reading and the runner thread, one
    // call at a time.
    explicit mcp_server(std::function<void(std::string)> send);
    ~mcp_server();
    mcp_server(const mcp_server &)             = delete;
    mcp_server & operator=(const mcp_server &) = delete;

    // Handles one line. A line that is not JSON, not a JSON-RPC request, or names an unknown method gets an error
    // answer; a blank line is skipped. Never fails.
    void handle_line(std::string_view line);

private:
    std::shared_ptr<mcp_server_state> state_;
};

}  // namespace app
