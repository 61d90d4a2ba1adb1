// Runs the current scope on one processor, so that work split over the processors is done in a single range: the
// result to compare the split work against.
#pragma once

#include "tests/support/affinity_scope.h"

#include <sched.h>  // cpu_set_t, CPU_ISSET

namespace test_support {

class one_processor {
public:
    one_processor()
        : scope_([](const cpu_set_t & before) {
              int first = 0;
              while (first < CPU_SETSIZE && !CPU_ISSET(first, &before)) {
                  ++first;
              }
              cpu_set_t one;
              CPU_ZERO(&one);
              CPU_SET(first, &one);
              return one;
          }) {}

    bool is_pinned() const { return scope_.is_set(); }

private:
    affinity_scope scope_;
};

}  // namespace test_support
