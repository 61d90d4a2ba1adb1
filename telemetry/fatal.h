// fatal(): the end of a thread whose invariant broke.
//
// Errors are values everywhere in Zorvik; a broken invariant is not an error but a bug, and the thread that finds
// it ends through fatal(). On the main thread the process prints one line and exits with code 101; on any other
// thread the crash hook (the crash reporter, once telemetry has started) records the message and only that thread
// ends.
//
//     if (mask.size() != width * height) {
//         telemetry::fatal("mask size does not match the image");
//     }
#pragma once

#include <string_view>  // std::string_view

namespace telemetry {

// Called with the message and the failing thread's name before the thread ends; must not throw.
using crash_hook_fn = void (*)(std::string_view message, std::string_view thread_name) noexcept;

// Installs the hook that fatal() calls; a later call replaces an earlier one.
void set_crash_hook(crash_hook_fn hook) noexcept;

// Names the calling thread in our own registry (and for the OS, cut to 15 bytes). The main thread is "main"
// once mark_main_thread() ran on it; a thread never named has no name.
void set_thread_name(std::string_view name) noexcept;
void mark_main_thread() noexcept;
[[nodiscard]] bool is_main_thread() noexcept;
// The calling thread's registered name, or empty when it has none.
[[nodiscard]] std::string_view current_thread_name() noexcept;

// Ends the calling thread (the whole process with exit code 101 on the main thread). Never returns.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace telemetry
