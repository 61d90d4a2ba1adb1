// The number of threads a split may use (the processors this process may run on, or ZORVIK_THREADS) and
// parallel_for, whose calling thread takes the first share and waits for the others.
#include "support/parallel.h"

#include "support/processors.h"

#include <algorithm>  // std::clamp, std::min
#include <array>      // std::array
#include <atomic>     // std::atomic
#include <exception>  // std::exception_ptr, std::current_exception, std::rethrow_exception
#include <mutex>      // std::mutex, std::scoped_lock
#include <new>        // std::bad_alloc

#include <cxxabi.h>  // abi::__forced_unwind

namespace support {

namespace {

constexpr std::size_t max_threads = 16;

// The helper threads of one call, joined however the call ends: also while fatal() unwinds the caller's share, so
// that no helper outlives the data it works on.
struct helper_threads {
    std::array<std::thread, max_threads> threads;

    helper_threads()                                   = default;
    helper_threads(const helper_threads &)             = delete;
    helper_threads & operator=(const helper_threads &) = delete;
    ~helper_threads() {
        for (std::thread & t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
};

// The shares of one call and the first exception that left one of them.
class shares {
public:
    shares(std::size_t n, std::size_t n_shares, const std::function<void(std::size_t, std::size_t)> & body)
        : n_(n), n_shares_(n_shares), body_(body) {}

    // Runs share k, unless a share has already failed: the caller throws the work away then.
    void run(std::size_t k) {
        if (failed_.load(std::memory_order_relaxed)) {
            return;
        }
        try {
            body_(begin(k), begin(k + 1));
        } catch (abi::__forced_unwind &) {
            throw;  // fatal() is ending this thread
        } catch (...) {
            const std::scoped_lock hold(lock_);
            if (!first_) {
                first_ = std::current_exception();
            }
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    // Call once every share is over.
    void rethrow_first() const {
        if (first_) {
            std::rethrow_exception(first_);
        }
    }

private:
    // Shares differ by at most one item, so no thread waits long for another.
    std::size_t begin(std::size_t k) const { return n_ / n_shares_ * k + std::min(k, n_ % n_shares_); }

    std::size_t                                           n_;
    std::size_t                                           n_shares_;
    const std::function<void(std::size_t, std::size_t)> & body_;
    std::mutex                                            lock_;
    std::exception_ptr                                    first_;
    std::atomic<bool>                                     failed_ = false;
};

std::thread start_std_thread(std::function<void()> share) {
    return std::thread(std::move(share));
}

}  // namespace

std::size_t n_parallel_threads() noexcept {
    // The user's ZORVIK_THREADS limits every computation alike; a value the engine refuses leaves the default here,
    // since a split always has a size it can run with.
    return std::clamp<std::size_t>(preferred_threads(), 1, max_threads);
}

void parallel_for(std::size_t n, std::size_t min_items, const std::function<void(std::size_t, std::size_t)> & body) {
    detail::parallel_for(n, min_items, body, &start_std_thread);
}

void detail::parallel_for(std::size_t n, std::size_t min_items,
                          const std::function<void(std::size_t, std::size_t)> & body, thread_starter start) {
    if (n == 0) {
        return;
    }
    const std::size_t smallest = std::max<std::size_t>(min_items, 1);
    const std::size_t n_shares = std::min(n_parallel_threads(), std::max<std::size_t>(n / smallest, 1));
    if (n_shares == 1) {
        body(0, n);
        return;
    }
    shares         work(n, n_shares, body);
    helper_threads helpers;  // declared after `work`: joined before it goes
    for (std::size_t k = 1; k < n_shares; ++k) {
        try {
            helpers.threads[k] = start([&work, k] { work.run(k); });
        } catch (...) {
            // No thread, no memory for one, or a starter that refused: the caller runs the share below.
        }
    }
    work.run(0);
    for (std::size_t k = 1; k < n_shares; ++k) {
        if (!helpers.threads[k].joinable()) {  // its thread did not start
            work.run(k);
        }
    }
    for (std::thread & t : helpers.threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    work.rethrow_first();
}

}  // namespace support
