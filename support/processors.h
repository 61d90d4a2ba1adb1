// The processors this process may run on, and the thread count the user set for the program's computations
// (ZORVIK_THREADS). Free of <expected>, so that the decoders' fuzz build, whose clang lacks it, can share it.
//
//     const std::size_t n = support::preferred_threads();  // ZORVIK_THREADS when valid, else the processors
#pragma once

#include <cstddef>      // std::size_t
#include <optional>     // std::optional
#include <string_view>  // std::string_view

namespace support {

inline constexpr std::size_t      max_configured_threads = 64;
inline constexpr std::string_view thread_setting_name    = "ZORVIK_THREADS";

// The processors this process may run on (its affinity mask, not the machine's count: a process pinned to one
// processor gains nothing from more threads), at least 1.
[[nodiscard]] std::size_t usable_processors() noexcept;

// The count a setting's text asks for: a whole number from 1 to max_configured_threads with nothing around it, or
// nullopt.
[[nodiscard]] std::optional<std::size_t> thread_count_in(std::string_view text) noexcept;

// ZORVIK_THREADS when it is set to a valid count, else usable_processors() (at most max_configured_threads). For work
// that can run at any size: a refused setting is the engine's to report.
[[nodiscard]] std::size_t preferred_threads() noexcept;

}  // namespace support
