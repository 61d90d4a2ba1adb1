// The number of threads a split may use (the processors this process may run on) and parallel_for, whose calling
// thread takes the first share and waits for the others.
#include "support/parallel.h"

#include <algorithm>     // std::clamp, std::min
#include <system_error>  // std::system_error
#include <thread>        // std::thread
#include <vector>        // std::vector

#include <sched.h>  // sched_getaffinity, CPU_COUNT

namespace support {

std::size_t n_parallel_threads() noexcept {
    // The affinity mask, not the machine's count: a process pinned to one processor gains nothing from threads.
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        n = CPU_COUNT(&set);
    } else {
        n = static_cast<int>(std::thread::hardware_concurrency());
    }
    return static_cast<std::size_t>(std::clamp(n, 1, 16));
}

void parallel_for(std::size_t n, std::size_t min_items, const std::function<void(std::size_t, std::size_t)> & body) {
    if (n == 0) {
        return;
    }
    const std::size_t smallest = std::max<std::size_t>(min_items, 1);
    const std::size_t n_shares = std::min(n_parallel_threads(), std::max<std::size_t>(n / smallest, 1));
    if (n_shares == 1) {
        body(0, n);
        return;
    }
    // Shares differ by at most one item, so no thread waits long for another.
    const auto               share_begin = [&](std::size_t k) { return n / n_shares * k + std::min(k, n % n_shares); };
    std::vector<std::thread> threads;
    threads.reserve(n_shares - 1);
    std::vector<std::size_t> left_over;
    for (std::size_t k = 1; k < n_shares; ++k) {
        try {
            threads.emplace_back(body, share_begin(k), share_begin(k + 1));
        } catch (const std::system_error &) {
            left_over.push_back(k);
        }
    }
    body(share_begin(0), share_begin(1));
    for (const std::size_t k : left_over) {
        body(share_begin(k), share_begin(k + 1));
    }
    for (std::thread & t : threads) {
        t.join();
    }
}

}  // namespace support
