// Thread registry and fatal(); the crash reporter plugs in through set_crash_hook.
#include "support/fatal.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace support {

static std::atomic<crash_hook_fn>      g_crash_hook{nullptr};
static std::atomic<pthread_t>          g_main_thread{};
static std::atomic<bool>               g_main_marked{false};
static std::terminate_handler          g_previous_terminate = nullptr;
static std::once_flag                  g_terminate_guard_once;
static thread_local std::string        t_thread_name;
static thread_local bool               t_ending = false;
static thread_local std::string        t_ending_message;
static thread_local fatal_end_notice * t_newest_notice = nullptr;

void set_crash_hook(crash_hook_fn hook) noexcept {
    g_crash_hook.store(hook);
}

void set_thread_name(std::string_view name) noexcept {
    t_thread_name.assign(name);
    if (name.empty()) {
        return;
    }
    // The kernel keeps 15 bytes and a NUL; longer names make pthread_setname_np fail.
    const std::string os_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

void mark_main_thread() noexcept {
    g_main_thread.store(pthread_self());
    g_main_marked.store(true);
    t_thread_name = "main";
}

bool is_main_thread() noexcept {
    if (g_main_marked.load()) {
        return pthread_equal(g_main_thread.load(), pthread_self()) != 0;
    }
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

std::string_view current_thread_name() noexcept {
    return t_thread_name;
}

std::string_view current_thread_label() noexcept {
    if (!t_thread_name.empty()) {
        return t_thread_name;
    }
    return is_main_thread() ? "main" : "unnamed";
}

bool is_thread_ending() noexcept {
    return t_ending;
}

std::string_view ending_message() noexcept {
    return t_ending_message;
}

fatal_end_notice::fatal_end_notice(std::move_only_function<void() noexcept> notify) noexcept
    : notify_(std::move(notify)), older_(t_newest_notice) {
    if (older_ != nullptr) {
        older_->newer_ = this;
    }
    t_newest_notice = this;
}

fatal_end_notice::~fatal_end_notice() {
    if (t_ending) {
        run_once();  // the unwinding of fatal() passes this frame
    }
    if (older_ != nullptr) {
        older_->newer_ = newer_;
    }
    if (newer_ != nullptr) {
        newer_->older_ = older_;
    } else if (t_newest_notice == this) {
        t_newest_notice = older_;
    }
}

void fatal_end_notice::run_once() noexcept {
    if (notify_) {
        auto notify = std::move(notify_);
        notify_     = nullptr;
        notify();
    }
}

// Newest first, as the unwinding would have run them. A notice that is run stays registered until its frame goes,
// which a parked thread never reaches.
void detail::run_fatal_end_notices() noexcept {
    for (fatal_end_notice * notice = t_newest_notice; notice != nullptr; notice = notice->older_) {
        notice->run_once();
    }
}

// The unwinding that pthread_exit starts calls std::terminate when it meets a noexcept frame. The thread has been
// reported already, so it parks instead of aborting the whole process, once the frames that the unwinding did not
// reach have told their waiters.
[[noreturn]] static void park_or_terminate() noexcept {
    if (t_ending) {
        detail::run_fatal_end_notices();
        for (;;) {
            pause();
        }
    }
    if (g_previous_terminate != nullptr) {
        g_previous_terminate();
    }
    std::abort();
}

static void install_terminate_guard() noexcept {
    g_previous_terminate = std::set_terminate(park_or_terminate);
}

static void print_line(std::string_view message, const std::source_location & where) noexcept {
    const std::string_view label = current_thread_label();
    std::fprintf(stderr, "fatal error on thread '%.*s' at %s:%u:%u: %.*s\n", static_cast<int>(label.size()),
                 label.data(), where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<unsigned>(where.column()), static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

void fatal(std::string_view message, std::source_location where) {
    if (const crash_hook_fn hook = g_crash_hook.load()) {
        hook(message, where);
    }
    print_line(message, where);
    if (is_main_thread()) {
        std::fflush(nullptr);
        _exit(101);
    }
    std::call_once(g_terminate_guard_once, install_terminate_guard);
    t_ending = true;
    try {
        t_ending_message.assign(message);
    } catch (...) {
        // Without memory for the text the thread still ends; only the explanation is lost.
    }
    // Unwinds this thread only (destructors run); the rest of the process carries on.
    pthread_exit(nullptr);
}

}  // namespace support
