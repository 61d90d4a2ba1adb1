// Lets the current scope run on every processor the system allows the process, even when it was started on fewer
// (under taskset, say), so that work split over the processors is split however the test was started. Only the
// calling thread and the threads it starts are widened; the scope's end restores what they had.
#pragma once

#include <sched.h>  // sched_getaffinity, sched_setaffinity

namespace test_support {

class every_processor {
public:
    every_processor() {
        if (::sched_getaffinity(0, sizeof(before_), &before_) != 0) {
            return;
        }
        // The kernel keeps of the mask what the process's cpuset allows and refuses it only when nothing is left.
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            CPU_SET(cpu, &all);
        }
        widened_ = ::sched_setaffinity(0, sizeof(all), &all) == 0;
    }
    ~every_processor() {
        if (widened_) {
            ::sched_setaffinity(0, sizeof(before_), &before_);
        }
    }
    every_processor(const every_processor &)             = delete;
    every_processor & operator=(const every_processor &) = delete;

private:
    cpu_set_t before_{};
    bool      widened_ = false;
};

}  // namespace test_support
