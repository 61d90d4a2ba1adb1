#include "support/parallel.h"

#include <atomic>  // std::atomic
#include <mutex>   // std::mutex
#include <set>     // std::set
#include <thread>  // std::this_thread
#include <vector>  // std::vector

#include <sched.h>  // sched_getaffinity, sched_setaffinity

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(ParallelFor, CoversEveryItemExactlyOnceInRangesOfTheLeastSize) {
    struct row {
        std::size_t n, min_items;
    };
    const row rows[] = {{0, 1}, {1, 1}, {7, 1}, {7, 100}, {1000, 64}, {1001, 1}, {100003, 4096}, {5, 0}};
    for (const row & r : rows) {
        std::vector<std::atomic<int>> seen(r.n);
        std::mutex                    lock;
        std::set<std::thread::id>     threads;
        bool                          short_range = false;
        parallel_for(r.n, r.min_items, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                seen[i].fetch_add(1);
            }
            const std::scoped_lock hold(lock);
            threads.insert(std::this_thread::get_id());
            short_range = short_range || (end - begin < r.min_items && end - begin < r.n);
        });
        for (std::size_t i = 0; i < r.n; ++i) {
            ASSERT_EQ(seen[i].load(), 1) << "n " << r.n << " item " << i;
        }
        EXPECT_FALSE(short_range) << "n " << r.n;
        EXPECT_LE(threads.size(), n_parallel_threads()) << "n " << r.n;
    }
}

TEST(ParallelFor, StaysOnTheCallersThreadWhenPinnedToOneProcessor) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    std::set<std::thread::id> threads;
    parallel_for(100000, 1, [&](std::size_t, std::size_t) { threads.insert(std::this_thread::get_id()); });
    ::sched_setaffinity(0, sizeof(before), &before);
    EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
}

}  // namespace
}  // namespace support
