// Lets the current scope run on every processor the system allows the process, even when it was started on fewer
// (under taskset, say), so that work split over the processors is split however the test was started. Only the
// calling thread and the threads it starts are widened; the scope's end restores what they had.
#pragma once

#include "tests/support/affinity_scope.h"

#include <sched.h>  // cpu_set_t, CPU_SET

namespace test_support {

class every_processor {
public:
    // The kernel keeps of the mask what the process's cpuset allows and refuses it only when nothing is left.
    every_processor()
        : scope_([](const cpu_set_t &) {
              cpu_set_t all;
              CPU_ZERO(&all);
              for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                  CPU_SET(cpu, &all);
              }
              return all;
          }) {}

private:
    affinity_scope scope_;
};

}  // namespace test_support
