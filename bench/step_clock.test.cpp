// A step's processor time, while threads that outlive the step keep running through it (as ONNX Runtime's pool
// spins after a run): never less than what the step's own thread spent, whichever way the system keeps the
// process's clock.
#include "step_clock.h"

#include <gtest/gtest.h>

#include <sys/resource.h>  // getrlimit, setrlimit

#include <algorithm>  // std::max
#include <atomic>     // std::atomic
#include <thread>     // std::thread
#include <vector>     // std::vector

namespace {

using namespace std::chrono_literals;

// The step's own work: this long of the calling thread's processor time.
constexpr auto own_work = 200us;

// How many of 300 steps claimed less processor time than their own work, and the least one claimed (seconds).
struct shortfall {
    int    steps = 0;
    double worst = 1;
};

shortfall measure_steps() {
    shortfall found;
    for (int i = 0; i < 300; ++i) {
        const bench::step_clock clock;
        const auto              start = bench::cpu_time(CLOCK_THREAD_CPUTIME_ID);
        while (bench::cpu_time(CLOCK_THREAD_CPUTIME_ID) - start < own_work) {
        }
        const double cpu = clock.elapsed().cpu_s;
        if (cpu < std::chrono::duration<double>(own_work).count()) {
            ++found.steps;
            found.worst = std::min(found.worst, cpu);
        }
    }
    return found;
}

TEST(StepClock, ThreadsRunningThroughAStepNeverTakeOffMoreThanTheySpent) {
    std::atomic<bool>        stop{false};
    std::atomic<unsigned>    running{0};
    std::vector<std::thread> spinners;
    const unsigned           count = std::max(1u, std::thread::hardware_concurrency() - 1);
    for (unsigned i = 0; i < count; ++i) {
        spinners.emplace_back([&] {
            ++running;
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    while (running.load() < count) {
        std::this_thread::yield();
    }
    // First as a process has its clock by default; then with a process-wide timer armed (a CPU time limit), which
    // keeps the clock as a running sum instead. Arming it cannot be undone, so it comes second.
    const shortfall plain = measure_steps();
    EXPECT_EQ(plain.steps, 0) << "as low as " << plain.worst * 1e3 << " ms";
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_CPU, &limit), 0);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 24 * 3600 : limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CPU, &limit), 0);
    const shortfall timed = measure_steps();
    EXPECT_EQ(timed.steps, 0) << "as low as " << timed.worst * 1e3 << " ms, with a CPU time limit";
    stop = true;
    for (auto & t : spinners) {
        t.join();
    }
}

}  // namespace
