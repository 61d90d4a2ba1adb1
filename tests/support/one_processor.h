// Runs the current scope on one processor, so that work split over the processors is done in a single range: the
// result to compare the split work against.
#pragma once

#include <sched.h>  // sched_getaffinity, sched_setaffinity

namespace test_support {

class one_processor {
public:
    one_processor() {
        if (::sched_getaffinity(0, sizeof(before_), &before_) != 0) {
            return;
        }
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &before_)) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~one_processor() {
        if (pinned_) {
            ::sched_setaffinity(0, sizeof(before_), &before_);
        }
    }
    one_processor(const one_processor &)             = delete;
    one_processor & operator=(const one_processor &) = delete;

    bool is_pinned() const { return pinned_; }

private:
    cpu_set_t before_{};
    bool      pinned_ = false;
};

}  // namespace test_support
