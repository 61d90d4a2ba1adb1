// How many threads the program's computations may use: the processors this process may run on, or the number the
// user set in ZORVIK_THREADS.
//
//     auto n = support::configured_threads();   // "ZORVIK_THREADS must be a whole number from 1 to 64, not \"0\""
//     if (!n) { return std::unexpected(n.error()); }
#pragma once

#include "support/processors.h"

#include <cstddef>      // std::size_t
#include <expected>     // std::expected
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace support {

// The thread count a setting's text asks for: a whole number from 1 to max_configured_threads, nothing around it.
// Errors name the setting and quote the text.
[[nodiscard]] std::expected<std::size_t, std::string> parse_thread_count(std::string_view text);

// ZORVIK_THREADS when it is set (parsed as above), else usable_processors() (at most max_configured_threads).
[[nodiscard]] std::expected<std::size_t, std::string> configured_threads();

}  // namespace support
