/*
 * Runs parallel_for with bodies that record which items they saw and on which thread, then
 * compares the records once the call has returned. Bodies run at the same time on several threads,
 * so what they share is either atomic or guarded by a mutex. The first three tests take the public
 * entry and vary the range, the ZORVIK_THREADS setting and the processor affinity. The last one
 * goes through detail::parallel_for, whose extra argument lets a thread start fail on demand, and
 * combines such failures with exceptions thrown from chosen shares.
 */
#include "support/parallel.h"

#include "support/thread_count.h"
#include "tests/support/scoped_env.h"

#include <algorithm>     // std::find
#include <atomic>        // std::atomic
#include <chrono>        // std::chrono::milliseconds
#include <functional>    // std::function
#include <mutex>         // std::mutex
#include <new>           // std::bad_alloc
#include <set>           // std::set
#include <stdexcept>     // std::runtime_error
#include <string>        // std::string, std::to_string
#include <system_error>  // std::system_error
#include <thread>        // std::this_thread
#include <vector>        // std::vector

#include <sched.h>  // sched_getaffinity, sched_setaffinity

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(ParallelFor, CoversEveryItemExactlyOnceInRangesOfTheLeastSize) {
    struct row {
        std::size_t n, min_items;
    };
    // The rows sit on the edges of the share count. {0, 1} never calls the body; {7, 100} gives 7
    // / 100 = 0, raised to one share; {1000, 64} allows at most 15 shares, the first 10 of 67
    // items and the rest of 66; {5, 0} needs the least size raised to 1 before the division.
    const row rows[] = {{0, 1}, {1, 1}, {7, 1}, {7, 100}, {1000, 64}, {1001, 1}, {100003, 4096}, {5, 0}};
    for (const row & r : rows) {
        // Sized once and never grown, since atomics can be neither copied nor moved.
        std::vector<std::atomic<int>> seen(r.n);
        std::mutex                    lock;
        std::set<std::thread::id>     threads;
        bool                          short_range = false;
        parallel_for(r.n, r.min_items, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                seen[i].fetch_add(1);
            }
            // Taken only after the counting, so the ranges still overlap in time; the set and the
            // flag are not atomic.
            const std::scoped_lock hold(lock);
            threads.insert(std::this_thread::get_id());
            // A range below min_items is allowed when it is the whole of n, as 7 items are for a
            // least size of 100.
            short_range = short_range || (end - begin < r.min_items && end - begin < r.n);
        });
        for (std::size_t i = 0; i < r.n; ++i) {
            ASSERT_EQ(seen[i].load(), 1) << "n " << r.n << " item " << i;
        }
        EXPECT_FALSE(short_range) << "n " << r.n;
        // An upper bound only: few items or a large min_items give fewer shares than threads.
        EXPECT_LE(threads.size(), n_parallel_threads()) << "n " << r.n;
    }
}

// The user's thread count rules every split; a count the engine refuses leaves the processors' number.
TEST(ParallelFor, FollowsTheThreadSetting) {
    test_support::scoped_env unset("ZORVIK_THREADS", nullptr);
    const std::size_t        by_processors = n_parallel_threads();
    EXPECT_EQ(by_processors, std::min<std::size_t>(usable_processors(), 16));
    // 64 is a valid count and is clamped to 16, while 0 and "many" are refused and fall back to
    // the default.
    for (const auto & [text, want] : {std::pair{"1", std::size_t{1}},
                                      {"3", std::size_t{3}},
                                      {"64", std::size_t{16}},
                                      {"0", by_processors},
                                      {"many", by_processors}}) {
        const test_support::scoped_env set("ZORVIK_THREADS", text);
        EXPECT_EQ(n_parallel_threads(), want) << text;
    }
    const test_support::scoped_env three("ZORVIK_THREADS", "3");
    std::mutex                     lock;
    std::set<std::thread::id>      threads;
    // With a least size of 1 the items would allow 300000 shares, so the setting alone decides:
    // three shares of 100000.
    parallel_for(300000, 1, [&](std::size_t, std::size_t) {
        const std::scoped_lock hold(lock);
        threads.insert(std::this_thread::get_id());
    });
    // An exact count works because helpers are joined only after all shares are over, so no thread
    // id can be reused meanwhile.
    EXPECT_EQ(threads.size(), 3u);
}

TEST(ParallelFor, StaysOnTheCallersThreadWhenPinnedToOneProcessor) {
    const test_support::scoped_env unset("ZORVIK_THREADS", nullptr);
    cpu_set_t                      before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
    int first = 0;
    // Processor 0 may be outside the allowed set, so the first permitted one is searched for; a
    // running thread has at least one.
    while (!CPU_ISSET(first, &before)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    std::set<std::thread::id> threads;
    // One usable processor means one share, run directly on this thread, so the set goes without a
    // lock. The old affinity is put back before the check, because it would otherwise stay with
    // this thread and make the next test skip.
    parallel_for(100000, 1, [&](std::size_t, std::size_t) { threads.insert(std::this_thread::get_id()); });
    ::sched_setaffinity(0, sizeof(before), &before);
    EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
}

// Thread starters for the table below: as in the product, refusing every start, and refusing every other one.
std::thread start_normally(std::function<void()> share) {
    return std::thread(std::move(share));
}
// Not a std::system_error, so it shows that a failed start is tolerated whatever its type.
std::thread refuse_for_want_of_memory(std::function<void()>) {
    throw std::bad_alloc();
}
// A thread_starter is a plain function pointer and can capture nothing, so the count lives outside
// it. Starts 0, 2, 4 are refused, which are those of shares 1, 3, 5.
std::atomic<int> g_starts = 0;
std::thread      refuse_every_other(std::function<void()> share) {
    if (g_starts.fetch_add(1) % 2 == 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(share));
}

// Whatever throws and wherever it throws, the exception reaches the caller only after every share that began has
// ended (the other shares take their time, so an unjoined thread would still be inside one), and a share whose
// thread could not start runs on the caller's thread.
TEST(ParallelFor, AnExceptionInAnyShareReachesTheCallerAfterEveryThreadIsJoined) {
    const std::size_t n_threads = n_parallel_threads();
    if (n_threads < 2) {
        GTEST_SKIP() << "one processor: parallel_for starts no thread";
    }
    enum class thrower { none, callers_share, last_share, every_share, ints };
    struct row {
        const char *           what;
        detail::thread_starter start;
        thrower                throws;
    };
    // In the last row the thread count decides where the throw happens: with 4 threads share 3 is
    // refused and throws on the caller, with 5 share 4 throws on a helper.
    const row rows[] = {
        {"nothing throws", &start_normally, thrower::none},
        {"the caller's share throws", &start_normally, thrower::callers_share},
        {"a helper's share throws", &start_normally, thrower::last_share},
        {"every share throws", &start_normally, thrower::every_share},
        {"a share throws something not derived from std::exception", &start_normally, thrower::ints},
        {"no thread starts", &refuse_for_want_of_memory, thrower::none},
        {"no thread starts and a share left to the caller throws", &refuse_for_want_of_memory, thrower::last_share},
        {"every other thread start fails", &refuse_every_other, thrower::none},
        {"every other thread start fails and the last share throws", &refuse_every_other, thrower::last_share},
    };
    // Gives each share exactly 1000 items, so the expected starts and counts below can be
    // computed.
    const std::size_t n = 1000 * n_threads;
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // Reset for each row, so that share 1 is the first one refused.
        g_starts = 0;
        std::vector<std::atomic<int>> seen(n);
        std::atomic<int>              begun    = 0;
        std::atomic<int>              ended    = 0;
        std::atomic<bool>             off_main = false;
        std::mutex                    lock;
        std::vector<std::size_t>      on_caller;  // the first item of each share run on the caller's thread
        const std::thread::id         caller = std::this_thread::get_id();
        const auto                    body   = [&](std::size_t begin, std::size_t end) {
            begun.fetch_add(1);
            if (std::this_thread::get_id() == caller) {
                const std::scoped_lock hold(lock);
                on_caller.push_back(begin);
            } else {
                off_main = true;
            }
            for (std::size_t i = begin; i < end; ++i) {
                seen[i].fetch_add(1);
            }
            const bool last       = end == n;
            const bool throw_here = r.throws == thrower::every_share || r.throws == thrower::ints ||
                                    (r.throws == thrower::callers_share && begin == 0) ||
                                    (r.throws == thrower::last_share && last);
            if (!throw_here) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            // Counted before the throws below, so that a share that fails also counts as ended.
            ended.fetch_add(1);
            if (throw_here && r.throws == thrower::ints) {
                throw static_cast<int>(begin);
            }
            if (throw_here) {
                throw std::runtime_error("share from " + std::to_string(begin));
            }
        };
        std::string caught;
        try {
            detail::parallel_for(n, 1, body, r.start);
        } catch (const std::runtime_error & e) {
            caught = e.what();
        } catch (const int begin) {
            caught = "int " + std::to_string(begin);
        }
        EXPECT_EQ(ended.load(), begun.load()) << "a thread was still running a share when parallel_for ended";
        if (r.throws == thrower::none) {
            EXPECT_EQ(caught, "");
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(seen[i].load(), 1) << "item " << i;
            }
            // Holds for refused starts too, as the caller runs those shares itself.
            EXPECT_EQ(begun.load(), static_cast<int>(n_threads));
        } else if (r.throws == thrower::callers_share) {
            EXPECT_EQ(caught, "share from 0");
        } else if (r.throws == thrower::last_share) {
            // Only the last share throws, so the text is fixed: with 4 threads, 4000 - 1000 gives
            // "share from 3000".
            EXPECT_EQ(caught, "share from " + std::to_string(n - n / n_threads));
        } else {
            // Several shares may throw at once and whichever records its exception first wins, so
            // only the prefix can be checked.
            EXPECT_TRUE(caught.starts_with(r.throws == thrower::ints ? "int " : "share from ")) << caught;
        }
        const std::scoped_lock hold(lock);
        // The other throwing rows are left out: a helper may fail before the caller gets to share
        // 0, which is then skipped.
        if (r.throws == thrower::none || r.throws == thrower::callers_share) {
            EXPECT_TRUE(std::find(on_caller.begin(), on_caller.end(), 0) != on_caller.end()) << "the caller's share";
        }
        if (r.start == &refuse_for_want_of_memory) {
            EXPECT_FALSE(off_main.load());
        }
        // With 4 threads the caller runs shares 0, 1 and 3, which is 1 + 4 / 2. With 2 threads the
        // only start is refused, so nothing runs off the caller.
        if (r.start == &refuse_every_other && r.throws == thrower::none) {
            // The shares 1, 3, 5... had no thread.
            EXPECT_EQ(on_caller.size(), 1 + n_threads / 2);
            EXPECT_EQ(off_main.load(), n_threads > 2);
        }
        // (Once a share has thrown, the shares not yet begun are skipped: a helper may have had nothing to do.)
        if (r.start == &start_normally && r.throws == thrower::none) {
            EXPECT_TRUE(off_main.load());
        }
    }
}

}  // namespace
}  // namespace support
