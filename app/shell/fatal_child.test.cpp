// A program that the fatal-error test starts once per scenario: fatal() on the main thread ends the process, and
// a thread that ends through it must be seen ending, so each scenario gets a process of its own.
//
//     shell_fatal_child <scenario>
//
// Every call of the crash hook prints "report: <message>" on stdout; "ended=1" or "ended=0" tells whether the
// failing thread ended or parked (waits in pause() for good), whichever it comes to first.
#include "app/shell/app_state.h"
#include "support/thread.h"
#include "support/fatal.h"
#include "tests/support/process_threads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace {

void report(std::string_view message, const std::source_location &) noexcept {
    const std::string line = "report: " + std::string(message) + "\n";
    (void)::write(STDOUT_FILENO, line.data(), line.size());
}

// Waits until the process is back to its main thread alone (true) or another thread has parked (false).
bool other_threads_end() {
    for (;;) {
        const std::vector<std::string> others = test_support::other_threads();
        if (others.empty()) {
            return true;
        }
        if (std::ranges::any_of(others, test_support::is_paused)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: shell_fatal_child <scenario>\n");
        return 2;
    }
    const std::string scenario = argv[1];
    support::mark_main_thread();
    support::set_crash_hook(&report);
    if (scenario == "main") {
        support::fatal("broken on main");
    } else if (scenario == "thread") {
        std::thread([] {
            support::set_thread_name("plain");
            support::fatal("broken on a plain thread");
        }).join();
    } else if (scenario == "spawned" || scenario == "spawned-throw") {
        const bool throws  = scenario == "spawned-throw";
        auto       started = support::spawn_detached("spawned", 0, [throws] {
            if (throws) {
                throw std::runtime_error("nobody caught this");
            }
            support::fatal("broken on a spawned thread");
        });
        if (!started) {
            std::fprintf(stderr, "spawn failed: %s\n", started.error().c_str());
            return 2;
        }
    } else {
        std::fprintf(stderr, "unknown scenario\n");
        return 2;
    }
    std::printf("ended=%d\n", other_threads_end() ? 1 : 0);
    std::fflush(nullptr);
    _exit(0);
}
