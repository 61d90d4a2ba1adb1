// Gives the calling thread another processor mask for the current scope and its own back at the scope's end. Threads
// started inside the scope inherit the new mask. The scopes in one_processor.h and every_processor.h are made of it.
#pragma once

#include <sched.h>  // sched_getaffinity, sched_setaffinity

namespace test_support {

class affinity_scope {
public:
    // `choose` makes the new mask from the one the thread has.
    explicit affinity_scope(cpu_set_t (*choose)(const cpu_set_t & before)) {
        if (::sched_getaffinity(0, sizeof(before_), &before_) != 0) {
            return;
        }
        const cpu_set_t mask = choose(before_);
        set_                 = ::sched_setaffinity(0, sizeof(mask), &mask) == 0;
    }
    ~affinity_scope() {
        if (set_) {
            ::sched_setaffinity(0, sizeof(before_), &before_);
        }
    }
    affinity_scope(const affinity_scope &)             = delete;
    affinity_scope & operator=(const affinity_scope &) = delete;

    // Whether the new mask is in force (the kernel may refuse it).
    [[nodiscard]] bool is_set() const { return set_; }

private:
    cpu_set_t before_{};
    bool      set_ = false;
};

}  // namespace test_support
