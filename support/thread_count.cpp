// The thread count of the program's computations: the process's processors or ZORVIK_THREADS.
#include "support/thread_count.h"

#include <cstdlib>  // std::getenv

namespace support {

std::expected<std::size_t, std::string> parse_thread_count(std::string_view text) {
    const auto n = thread_count_in(text);
    if (!n) {
        return std::unexpected(std::string(thread_setting_name) + " must be a whole number from 1 to " +
                               std::to_string(max_configured_threads) + ", not \"" + std::string(text) + "\"");
    }
    return *n;
}

std::expected<std::size_t, std::string> configured_threads() {
    if (const char * set = std::getenv(thread_setting_name.data())) {
        return parse_thread_count(set);
    }
    return preferred_threads();
}

}  // namespace support
