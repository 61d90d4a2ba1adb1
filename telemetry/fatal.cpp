// Thread registry and fatal(); the crash reporter plugs in through set_crash_hook.
#include "fatal.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <pthread.h>
#include <unistd.h>

namespace telemetry {

// Holds one process-wide crash hook, the main thread's id and, in each thread, that thread's own
// name. fatal() uses all three: it hands message and name to the hook first, then prints, and
// is_main_thread() decides whether the process or the thread ends. A main thread that has not run
// mark_main_thread() is treated like any other.
static std::atomic<crash_hook_fn> g_crash_hook{nullptr};
static std::atomic<pthread_t> g_main_thread{};
static std::atomic<bool> g_main_marked{false};
static thread_local std::string t_thread_name;

void set_crash_hook(crash_hook_fn hook) noexcept { g_crash_hook.store(hook); }

void set_thread_name(std::string_view name) noexcept {
    t_thread_name.assign(name);
    // Linux takes at most 15 bytes plus the closing NUL and refuses a longer name outright; the
    // registry keeps the full name.
    const std::string os_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

void mark_main_thread() noexcept {
    // The id is stored before the flag, so a thread that sees the flag set also reads a valid id.
    g_main_thread.store(pthread_self());
    g_main_marked.store(true);
    t_thread_name = "main";
}

bool is_main_thread() noexcept {
    return g_main_marked.load() && pthread_equal(g_main_thread.load(), pthread_self());
}

std::string_view current_thread_name() noexcept { return t_thread_name; }

void fatal(std::string_view message) noexcept {
    if (const crash_hook_fn hook = g_crash_hook.load()) {
        hook(message, t_thread_name);
    }
    if (is_main_thread()) {
        std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
        // _exit() does not flush stdio buffers or run exit handlers, so output pending on any
        // stream would be lost without this.
        std::fflush(nullptr);
        _exit(101);
    }
    std::fprintf(stderr, "fatal error on thread '%s': %.*s\n", t_thread_name.c_str(),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // Ends this thread only; the rest of the process carries on.
    pthread_exit(nullptr);
}

}  // namespace telemetry
