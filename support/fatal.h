// fatal(): the end of a thread whose invariant broke, and the registry of thread names.
//
// Errors are values everywhere in Zorvik; a broken invariant is not an error but a bug, and the thread that finds
// it ends through fatal(). The crash hook (the crash reporter, once telemetry has started) sees the message first.
// Then one line goes to stderr; on the main thread the process exits with code 101, on any other thread only that
// thread ends (its stack unwinds, so destructors release what it held) and the rest of the process carries on.
//
//     support::set_thread_name("worker");
//     if (mask.size() != width * height) {
//         support::fatal("mask size does not match the image");
//     }
#pragma once

#include <functional>       // std::move_only_function
#include <source_location>  // std::source_location
#include <string_view>      // std::string_view

namespace support {

// Called on the failing thread with the message and where fatal() was called, before the thread ends; must not
// throw and must not call fatal().
using crash_hook_fn = void (*)(std::string_view message, const std::source_location & where) noexcept;

// Installs the hook that fatal() calls; a later call replaces an earlier one; nullptr removes it.
void set_crash_hook(crash_hook_fn hook) noexcept;

// Names the calling thread in our own registry (and for the OS, cut to 15 bytes). An empty name counts as none.
void set_thread_name(std::string_view name) noexcept;
// Marks the calling thread as the program's main thread; its name becomes "main". Without the mark, the thread
// whose id equals the process id counts as the main thread.
void               mark_main_thread() noexcept;
[[nodiscard]] bool is_main_thread() noexcept;
// The calling thread's registered name, or empty when it has none.
[[nodiscard]] std::string_view current_thread_name() noexcept;
// The name a report shows: the registered name; else "main" on the main thread, else "unnamed".
[[nodiscard]] std::string_view current_thread_label() noexcept;

// True on a thread that is being ended by fatal(). A terminate handler uses it to tell the unwinding of fatal()
// that ran into a noexcept frame from an uncaught exception.
[[nodiscard]] bool is_thread_ending() noexcept;

// The message of the fatal() that is ending the calling thread, or empty. Code that catches the unwinding on its
// way out (abi::__forced_unwind, rethrown at once) reads it to tell others why the thread is gone.
[[nodiscard]] std::string_view ending_message() noexcept;

// Ends the calling thread (the whole process, exit code 101, on the main thread). Never returns.
// Off the main thread the stack unwinds up to the thread's start function; a noexcept frame on the way stops the
// unwinding there, and the thread then sleeps for the rest of the process instead of taking the process down. The
// fatal_end_notices still registered on it run before it sleeps.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

class fatal_end_notice;
namespace detail {
// Runs the calling thread's notices; fatal() calls it before the thread parks.
void run_fatal_end_notices() noexcept;
}  // namespace detail

// Tells those who wait for a thread that fatal() has ended it. A thread that unwinds releases what it holds (a
// channel's last sender closes the channel, ...), but one parked at a noexcept frame keeps whatever the frames above
// that frame hold, and whoever waits for it would wait for good. A notice, a local variable of such a frame, runs
// `notify` once, on the ending thread: when the unwinding of fatal() destroys it, or before the thread parks if the
// unwinding stopped short of it. It does not run when its frame is left by a return or an exception, nor on the
// main thread, whose fatal() ends the process.
//
//     app::worker::channel_sender<event> hang_up = events;
//     const support::fatal_end_notice closes([&hang_up]() noexcept { hang_up.close_for_all(); });
//     run_worker(...);   // a fatal() in here, parked or not, still closes the events
//
// `notify` must not call fatal() and must not wait for anything that the thread's remaining frames may hold (a
// lock they took, say). Made and destroyed on the same thread.
class fatal_end_notice {
public:
    explicit fatal_end_notice(std::move_only_function<void() noexcept> notify) noexcept;
    ~fatal_end_notice();
    fatal_end_notice(const fatal_end_notice &)             = delete;
    fatal_end_notice & operator=(const fatal_end_notice &) = delete;

private:
    friend void detail::run_fatal_end_notices() noexcept;
    void        run_once() noexcept;

    std::move_only_function<void() noexcept> notify_;
    fatal_end_notice *                       older_ = nullptr;  // the thread's notices, newest first
    fatal_end_notice *                       newer_ = nullptr;
};

}  // namespace support
