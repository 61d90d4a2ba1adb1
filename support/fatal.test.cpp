// fatal_end_notice: run once, newest first, when fatal() ends the thread, whether the unwinding reaches the notice or
// stops at a noexcept frame and parks the thread; not run when its frame is left by a return or an exception.
#include "support/fatal.h"
#include "support/thread.h"
#include "tests/support/event_log.h"

#include <gtest/gtest.h>

#include <chrono>     // std::chrono::seconds
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <vector>     // std::vector

namespace {

test_support::event_log notices;

std::vector<std::string> names(const std::vector<test_support::recorded_event> & events) {
    std::vector<std::string> out;
    for (const auto & event : events) {
        out.push_back(event.name);
    }
    return out;
}

support::fatal_end_notice noting(const char * name) {
    return support::fatal_end_notice([name]() noexcept { notices.record(name, ""); });
}

[[noreturn]] void inner_fatal() {
    const auto inner = noting("inner");
    support::fatal("the test thread ends");
}

[[noreturn]] void fatal_below_noexcept() noexcept {
    inner_fatal();
}

TEST(FatalEndNotice, RunsWhenFatalEndsTheThreadParkedOrNot) {
    struct row {
        const char * how;
        void (*body)();
        std::vector<std::string> want;
    };
    const row rows[] = {
        {"a return", [] { const auto outer = noting("outer"); }, {}},
        {"an exception",
         [] {
             const auto outer = noting("outer");
             throw std::runtime_error("the test thread throws");
         },
         {}},
        {"fatal()",
         [] {
             const auto outer = noting("outer");
             inner_fatal();
         },
         {"inner", "outer"}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.how);
        ASSERT_TRUE(support::run_on_own_thread("notice-test", 0, r.body));
        EXPECT_EQ(names(notices.take()), r.want);
    }
    // The unwinding runs "inner" and stops at the noexcept frame; the parked thread runs "outer" before it sleeps.
    // Nothing joins a parked thread, so only its notices tell that it ran: the wait has a limit, far beyond what
    // the notices take on a busy machine, so that a notice that never runs fails the test instead of hanging it.
    ASSERT_TRUE(support::spawn_detached("notice-parks", 0, [] {
        const auto outer = noting("outer");
        fatal_below_noexcept();
    }));
    EXPECT_EQ(names(notices.take_within(2, std::chrono::seconds(60))), (std::vector<std::string>{"inner", "outer"}));
}

}  // namespace
