// The processors of this process and the user's thread count, with no allocation.
#include "support/processors.h"

#include <algorithm>     // std::max, std::min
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

std::optional<std::size_t> thread_count_in(std::string_view text) noexcept {
    std::size_t n            = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || failed != std::errc{} || end != text.data() + text.size() || n < 1 ||
        n > max_configured_threads) {
        return std::nullopt;
    }
    return n;
}

std::size_t preferred_threads() noexcept {
    // thread_setting_name views a literal, so its data ends with a NUL.
    if (const char * set = std::getenv(thread_setting_name.data())) {
        if (const auto n = thread_count_in(set)) {
            return *n;
        }
    }
    return std::min(usable_processors(), max_configured_threads);
}

}  // namespace support
