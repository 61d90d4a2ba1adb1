// Named threads with their own stack size, started detached or joined, on which an escaping exception or fatal()
// ends the thread alone.
#include "support/thread.h"

#include "support/os_error.h"

#include <cstdio>     // std::snprintf
#include <memory>     // std::unique_ptr
#include <pthread.h>  // pthread_create

namespace support {

namespace detail {

void fatal_uncaught(const char * what) {
    if (what == nullptr) {
        fatal("uncaught exception");
    }
    char text[256];
    std::snprintf(text, sizeof text, "uncaught exception: %s", what);
    fatal(text);
}

}  // namespace detail

namespace {

struct thread_start {
    std::string                     name;
    std::move_only_function<void()> body;
};

// Not noexcept: the unwinding by which fatal() ends the thread must get through this frame to the thread's start,
// so that the thread really ends (and releases its start block) instead of parking at a noexcept boundary.
extern "C" void * run_thread(void * raw) {
    std::unique_ptr<thread_start> start(static_cast<thread_start *>(raw));
    if (!start->name.empty()) {
        set_thread_name(start->name);
    }
    fatal_on_exception(start->body);
    return nullptr;
}

std::expected<pthread_t, std::string> start_thread(std::string_view name, std::size_t stack_bytes, bool detached,
                                                   std::move_only_function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detached) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    int failed = 0;
    if (stack_bytes > 0) {
        failed = pthread_attr_setstacksize(&attr, stack_bytes);
    }
    auto      start = std::make_unique<thread_start>(thread_start{std::string(name), std::move(body)});
    pthread_t thread{};
    if (failed == 0) {
        failed = pthread_create(&thread, &attr, &run_thread, start.get());
    }
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        return std::unexpected(os_error_message(failed));
    }
    start.release();  // the thread owns it now
    return thread;
}

}  // namespace

std::expected<void, std::string> spawn_detached(std::string_view name, std::size_t stack_bytes,
                                                std::move_only_function<void()> body) {
    auto started = start_thread(name, stack_bytes, true, std::move(body));
    if (!started) {
        return std::unexpected(std::move(started.error()));
    }
    return {};
}

std::expected<void, std::string> run_on_own_thread(std::string_view name, std::size_t stack_bytes,
                                                   std::move_only_function<void()> body) {
    auto started = start_thread(name, stack_bytes, false, std::move(body));
    if (!started) {
        return std::unexpected(std::move(started.error()));
    }
    pthread_join(*started, nullptr);
    return {};
}

}  // namespace support
