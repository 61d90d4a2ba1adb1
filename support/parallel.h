// Work split over the processors: the calling thread takes the first share and waits for the others.
//
// Used where one request spends long on independent pieces of one picture (compressing a PNG, resizing rows), so
// that the user waits for the slowest share rather than the sum. The threads live only for the call.
//
//     support::parallel_for(n_rows, 64, [&](std::size_t begin, std::size_t end) {
//         for (std::size_t y = begin; y < end; ++y) filter_row(y);
//     });
#pragma once

#include <cstddef>     // std::size_t
#include <functional>  // std::function
#include <thread>      // std::thread

namespace support {

/// The most threads parallel_for uses: ZORVIK_THREADS when it holds a valid count, else the processors this process
/// may run on (at least 1, at most 16 either way).
[[nodiscard]] std::size_t n_parallel_threads() noexcept;

/// Calls body(begin, end) on consecutive ranges that cover [0, n) exactly once, each at least min_items long
/// (unless n is smaller), on up to n_parallel_threads() threads, the caller's included; returns when every range is
/// done. A thread that cannot be started (whatever it throws, std::bad_alloc included) leaves its range to the
/// caller's thread, so the work is always done. Ranges run in no set order.
///
/// An exception leaving body on any thread is caught there; the ranges not yet begun are skipped, every thread is
/// joined, and then the first exception caught is rethrown on the caller's thread.
void parallel_for(std::size_t n, std::size_t min_items, const std::function<void(std::size_t, std::size_t)> & body);

namespace detail {

/// Starts a thread running `share`, or throws; parallel_for starts its helpers with std::thread's constructor.
using thread_starter = std::thread (*)(std::function<void()> share);

/// parallel_for with the helpers started by `start`: lets a test make a thread start fail.
void parallel_for(std::size_t n, std::size_t min_items, const std::function<void(std::size_t, std::size_t)> & body,
                  thread_starter start);

}  // namespace detail

}  // namespace support
