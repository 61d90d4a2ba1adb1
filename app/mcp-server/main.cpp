// zorvik-mcp: the companion MCP server. An MCP client starts it and talks JSON-RPC over standard input and
// output; it erases and cuts out objects with the same networks, settings and worker as the program.
#include "app/mcp-server/line_reader.h"
#include "app/mcp-server/server.h"

#include <csignal>   // std::signal
#include <cstdio>    // std::fputs
#include <mutex>     // std::mutex
#include <optional>  // std::optional
#include <string>    // std::string
#include <unistd.h>  // dup, dup2, write, _exit

namespace {

// The one descriptor protocol messages go to; the process's standard output points at standard error instead,
// so that nothing a library prints can corrupt the protocol.
int        protocol_fd = -1;
std::mutex protocol_mutex;

void write_all(int fd, const std::string & bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The client is gone: nobody can be answered any more.
            _exit(0);
        }
        written += static_cast<std::size_t>(n);
    }
}

void send_message(std::string line) {
    line.push_back('\n');
    const std::lock_guard lock(protocol_mutex);
    write_all(protocol_fd, line);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    protocol_fd = ::dup(STDOUT_FILENO);
    if (protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fputs("zorvik-mcp: cannot set up standard output\n", stderr);
        return 1;
    }
    mcp::mcp_server  server(&send_message);
    mcp::line_reader reader(STDIN_FILENO, mcp::max_line_bytes);
    while (std::optional<mcp::input_line> line = reader.next()) {
        if (line->too_long) {
            server.refuse_long_line(line->id);
        } else {
            server.handle_line(line->text);
        }
    }
    // End of input ends the server at once, even mid-call. _exit skips static destructors: ONNX Runtime can hang
    // in them after a WebGPU attempt. Taking the lock first keeps a message being written whole.
    const std::lock_guard lock(protocol_mutex);
    _exit(0);
}
