// The time one step of a benchmark spent of its own, the networks' share taken out: wall time less the wall time
// inside ONNX Runtime's Run, and processor time less the calling thread's time inside Run and all that the threads
// outliving the step spent during it (ONNX Runtime's pool, which keeps spinning a little after Run returns).
//
//     const bench::step_clock clock;
//     do_the_step();
//     const bench::step_time t = clock.elapsed();   // t.wall_s, t.cpu_s
//
// The process's clock sums its threads, but brings up to date only the calling thread's share: a thread running on
// another processor counts only as far as the scheduler last accounted it (up to a tick ago), while that thread's
// own clock, when read, brings its share up to date first. So at the end the other threads' clocks are read before
// the process's, and at the start after it: the process then never counts less of them than the subtraction
// takes off, and a step's processor time is never below what its own thread spent outside Run.
#pragma once

#include "engine/session.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include <sys/types.h>
#include <unistd.h>

namespace bench {

struct step_time {
    double wall_s = 0;
    double cpu_s  = 0;
};

inline std::chrono::nanoseconds cpu_time(clockid_t clock) {
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) {
        return std::chrono::nanoseconds::min();  // the thread has ended
    }
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The processor-time clock of another thread of this process, by its id: Linux's encoding of per-thread clocks
// (the negated id above the "per thread" and "scheduler time" bits), which pthread_getcpuclockid also returns.
inline clockid_t thread_clock(pid_t tid) {
    return static_cast<clockid_t>((~static_cast<clockid_t>(tid)) * 8 | 6);
}

// The processor time each other thread of the process has spent so far, by thread id.
inline std::map<pid_t, std::chrono::nanoseconds> other_threads_cpu() {
    std::map<pid_t, std::chrono::nanoseconds> times;
    const pid_t                               self = ::gettid();
    for (const auto & entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::atoi(entry.path().filename().c_str());
        if (tid != self) {
            times[tid] = cpu_time(thread_clock(tid));
        }
    }
    return times;
}

class step_clock {
public:
    step_clock()
        : wall_(std::chrono::steady_clock::now()),
          process_(cpu_time(CLOCK_PROCESS_CPUTIME_ID)),
          others_(other_threads_cpu()),
          networks_(engine::network_run_time()) {}

    [[nodiscard]] step_time elapsed() const {
        const auto               wall     = std::chrono::steady_clock::now() - wall_;
        const engine::run_time   networks = engine::network_run_time();
        std::chrono::nanoseconds others{0};
        for (const auto & [tid, before] : others_) {
            const auto now = cpu_time(thread_clock(tid));
            if (now != std::chrono::nanoseconds::min() && before != std::chrono::nanoseconds::min()) {
                others += now - before;
            }
        }
        const auto process = cpu_time(CLOCK_PROCESS_CPUTIME_ID);  // after the other threads' (see the top)
        const auto cpu     = process - process_ - others - (networks.thread_cpu - networks_.thread_cpu);
        return {std::chrono::duration<double>(wall - (networks.wall - networks_.wall)).count(),
                std::chrono::duration<double>(cpu).count()};
    }

private:
    std::chrono::steady_clock::time_point     wall_;
    std::chrono::nanoseconds                  process_;
    std::map<pid_t, std::chrono::nanoseconds> others_;
    engine::run_time                          networks_;
};

}  // namespace bench
