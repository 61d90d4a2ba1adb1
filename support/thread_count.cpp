// The thread count of the program's computations: the process's processors or ZORVIK_THREADS.
#include "support/thread_count.h"

#include <algorithm>     // std::clamp
#include <charconv>      // std::from_chars
#include <cstdlib>       // std::getenv
#include <system_error>  // std::errc
#include <thread>        // std::thread::hardware_concurrency

#include <sched.h>  // sched_getaffinity, CPU_COUNT

namespace support {

std::size_t usable_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        n = CPU_COUNT(&set);
    } else {
        n = static_cast<int>(std::thread::hardware_concurrency());
    }
    return static_cast<std::size_t>(std::max(n, 1));
}

std::expected<std::size_t, std::string> parse_thread_count(std::string_view text) {
    std::size_t n            = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || failed != std::errc{} || end != text.data() + text.size() || n < 1 ||
        n > max_configured_threads) {
        return std::unexpected(std::string(thread_setting_name) + " must be a whole number from 1 to " +
                               std::to_string(max_configured_threads) + ", not \"" + std::string(text) + "\"");
    }
    return n;
}

std::expected<std::size_t, std::string> configured_threads() {
    if (const char * set = std::getenv(std::string(thread_setting_name).c_str())) {
        return parse_thread_count(set);
    }
    return std::min(usable_processors(), max_configured_threads);
}

}  // namespace support
