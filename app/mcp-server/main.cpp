// zorvik-mcp: the companion MCP server. An MCP client starts it and talks JSON-RPC over standard input and
// output; it erases and cuts out objects with the same networks, settings and worker as the program.
#include "app/mcp-server/line_reader.h"
#include "app/mcp-server/previews.h"
#include "app/mcp-server/server.h"
#include "support/thread.h"

#include <limits.h>   // PIPE_BUF
#include <malloc.h>   // mallopt, M_ARENA_MAX, M_MMAP_THRESHOLD
#include <poll.h>     // poll
#include <pthread.h>  // pthread_sigmask
#include <unistd.h>   // dup, dup2, write, usleep, _exit

#include <algorithm>    // std::min
#include <cerrno>       // errno
#include <chrono>       // std::chrono::steady_clock
#include <csignal>      // std::signal, sigwait, std::raise
#include <cstdio>       // std::fputs
#include <mutex>        // std::mutex, std::timed_mutex
#include <new>          // std::bad_alloc
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace {

// The one descriptor protocol messages go to; the process's standard output points at standard error instead,
// so that nothing a library prints can corrupt the protocol.
int protocol_fd = -1;
// Held while a message is written, so that messages never interleave. A client that keeps the pipe open but stops
// reading leaves its holder waiting for ever: the end of the process waits for it only briefly.
std::timed_mutex protocol_mutex;

// How long an end waits for a message being written to go out whole, and how long a message may still take once
// the client has closed its end of the input. A client that reads takes it in microseconds.
constexpr auto longest_message_wait = std::chrono::milliseconds(250);

// Once the input has hung up: the moment after which no message is written any more. Under protocol_mutex.
std::optional<std::chrono::steady_clock::time_point> last_write_moment;
// Whether standard input can be watched for a hang-up (poll takes it).
bool watch_input = true;

enum class write_outcome { written, client_gone, input_ended };

// Writes `bytes` whole. A writer that waits for room in the pipe watches standard input meanwhile: when the client
// has closed it, the end of input must end the process even though nobody reads, and the reading thread cannot
// see it while it is this writer. The pieces are at most PIPE_BUF bytes, which a pipe that poll finds not full
// takes without blocking.
write_outcome write_all(int fd, std::string_view bytes) {
    using std::chrono::steady_clock;
    while (!bytes.empty()) {
        int wait_ms = -1;
        if (last_write_moment) {
            const auto left = *last_write_moment - steady_clock::now();
            if (left <= steady_clock::duration::zero()) {
                return write_outcome::input_ended;
            }
            wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd watched[] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                            {.fd      = watch_input && !last_write_moment ? STDIN_FILENO : -1,
                             .events  = POLLRDHUP,
                             .revents = 0}};
        if (::poll(watched, 2, wait_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            watched[0].revents = POLLOUT;  // poll itself failed: a plain write does the waiting
        }
        if ((watched[1].revents & POLLNVAL) != 0) {
            watch_input = false;
        } else if ((watched[1].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
            last_write_moment = steady_clock::now() + longest_message_wait;
        }
        if (watched[0].revents == 0) {
            continue;
        }
        const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return write_outcome::client_gone;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return write_outcome::written;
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

// What an end does about a message being written.
enum class message_in_flight {
    wait_briefly,  // up to longest_message_wait, so that a client that reads gets it whole
    abandon,       // the client has gone or stopped reading
};

// Ends the process, even mid-call, with its previews removed. `signal_number` 0 is the end of input (exit status
// 0); else the process ends by that signal, as its sender expects. _exit skips static destructors: ONNX Runtime can
// hang in them after a WebGPU attempt. Nothing here waits for a writer for long, since a client that stops reading
// can hold one for ever.
[[noreturn]] void end_process(int signal_number, message_in_flight message) {
    static std::mutex ending;
    ending.lock();  // one end at a time; the first one ends the process
    mcp::previews::remove_all();
    if (message == message_in_flight::wait_briefly) {
        static_cast<void>(protocol_mutex.try_lock_for(longest_message_wait));
    }
    if (signal_number != 0) {
        std::signal(signal_number, SIG_DFL);
        const sigset_t set = ending_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(signal_number);
    }
    _exit(0);
}

void send_message(std::string line) {
    line.push_back('\n');
    std::unique_lock lock(protocol_mutex);
    if (write_all(protocol_fd, line) == write_outcome::written) {
        return;
    }
    lock.unlock();
    // Nobody can be answered any more: the client has gone, or has closed its input and does not read.
    end_process(0, message_in_flight::abandon);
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

// A pause before the reading thread tries again to take memory it was refused, so that a machine out of memory
// is not kept busy by it.
void wait_for_memory() {
    ::usleep(10'000);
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
        end_process(signal_number, message_in_flight::wait_briefly);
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
    for (;;) {
        std::optional<mcp::input_line> line;
        try {
            line = reader.next();
        } catch (const std::bad_alloc &) {
            // No byte of a line was taken: the reader goes on where it stopped once memory is back.
            wait_for_memory();
            continue;
        }
        if (!line) {
            break;
        }
        if (line->too_long) {
            server.refuse_long_line(line->id);
        } else if (line->out_of_memory) {
            server.refuse_line_without_memory(line->id);
        } else {
            server.handle_line(line->text);
        }
    }
    end_process(0, message_in_flight::wait_briefly);
}
