// Threads with a name and a stack size of their own, and the guard for code that a C library calls back.
//
// fatal() on such a thread ends that thread alone, with one line and one report; an exception leaving its body is
// a broken invariant and ends it the same way.
//
//     auto started = support::spawn_detached("download", 0, [job] { job->run(); });
//     if (!started) {
//         return std::unexpected("failed to spawn thread: " + started.error());
//     }
#pragma once

#include <cstddef>      // std::size_t
#include <exception>    // std::exception
#include <expected>     // std::expected
#include <functional>   // std::move_only_function
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "support/fatal.h"

namespace support {

// Starts a detached thread with the given name (none when empty) and stack size (the system's default when 0).
// Fails with the OS error text; body then never runs.
[[nodiscard]] std::expected<void, std::string> spawn_detached(std::string_view name, std::size_t stack_bytes,
                                                              std::move_only_function<void()> body);

// The same, but waits until body has returned or its thread has ended through fatal().
[[nodiscard]] std::expected<void, std::string> run_on_own_thread(std::string_view name, std::size_t stack_bytes,
                                                                 std::move_only_function<void()> body);

// Runs body where nothing may throw (a callback from C): an exception leaving it is fatal(), with the message
// "<what>: <exception text>".
template <class F>
void guarded(const char * what, F && body) noexcept {
    try {
        body();
    } catch (const std::exception & e) {
        fatal(std::string(what) + ": " + e.what());
    } catch (...) {
        fatal(std::string(what) + ": unknown exception");
    }
}

}  // namespace support
