// zorvik-mcp: the companion MCP server. An MCP client starts it and talks JSON-RPC over standard input and
// output; it erases and cuts out objects with the same networks, settings and worker as the program.
#include "app/mcp-server/line_reader.h"
#include "app/mcp-server/previews.h"
#include "app/mcp-server/server.h"
#include "support/thread.h"

#include <malloc.h>   // mallopt, M_ARENA_MAX, M_MMAP_THRESHOLD
#include <pthread.h>  // pthread_sigmask
#include <unistd.h>   // dup, dup2, write, _exit

#include <csignal>   // std::signal, sigwait, std::raise
#include <cstdio>    // std::fputs
#include <mutex>     // std::mutex
#include <optional>  // std::optional
#include <string>    // std::string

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
            // The client is gone: nobody can be answered any more. (The protocol lock is held here.)
            mcp::previews::remove_all();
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

// The signals that end the server as the end of input does.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// Ends the process at once, even mid-call, with its previews removed. `signal_number` 0 is the end of input (exit
// status 0); else the process ends by that signal, as its sender expects. _exit skips static destructors: ONNX
// Runtime can hang in them after a WebGPU attempt. Taking the protocol lock first keeps a message being written
// whole.
[[noreturn]] void end_process(int signal_number) {
    static std::mutex ending;
    ending.lock();  // one end at a time; the first one ends the process
    mcp::previews::remove_all();
    protocol_mutex.lock();
    if (signal_number != 0) {
        std::signal(signal_number, SIG_DFL);
        const sigset_t set = ending_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(signal_number);
    }
    _exit(0);
}

// A long-lived server must be as able as a fresh one, so the allocator is told to give memory back rather than
// keep it for speed: two arenas instead of eight per processor, each of which holds 64 MiB of address space and
// what its threads freed (the worker's, ONNX Runtime's and the image coders' threads would each take one), and
// blocks of a megabyte or more straight from the system and back to it when freed, where by default the threshold
// rises with every large block freed, so that later photo-sized buffers stay in the arenas after their call.
void give_memory_back() {
    constexpr int arenas      = 2;
    constexpr int mapped_from = 1024 * 1024;
    (void)mallopt(M_ARENA_MAX, arenas);
    (void)mallopt(M_MMAP_THRESHOLD, mapped_from);
}

}  // namespace

int main() {
    give_memory_back();  // before any thread starts
    std::signal(SIGPIPE, SIG_IGN);
    // The ending signals are taken by a thread of their own, where removing the previews is safe: blocked here
    // before any thread starts, so that every later thread (the worker's, ONNX Runtime's) inherits the mask.
    const sigset_t signals = ending_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto waiting = support::spawn_detached("signals", 256 * 1024, [signals] {
        int signal_number = 0;
        while (sigwait(&signals, &signal_number) != 0) {
        }
        end_process(signal_number);
    });
    if (!waiting) {
        std::fputs(("zorvik-mcp: cannot wait for signals: " + waiting.error() + "\n").c_str(), stderr);
        return 1;
    }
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
    end_process(0);
}
