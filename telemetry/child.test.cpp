// A program that telemetry_process_test starts once per scenario, so that each scenario gets a fresh process:
// init() fills process-wide state once, and fatal() ends threads or the whole process.
//
//     telemetry_child <scenario> <data folder>
//
// It prints "key=value" lines on stdout for the test to read.
#include "telemetry/telemetry.h"
#include "support/fatal.h"
#include "tests/support/process_threads.h"

#include "process_state.h"

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

void print_flags(const char * when) {
    std::printf("%s=%d\n", when, telemetry::detail::crash_reports_enabled() ? 1 : 0);
}

// The opt-outs and the user's setting as init() and set_analytics() see them.
int opt_out(const std::string & dir, const std::string & setting) {
    const std::optional<bool>  analytics = setting == "off" ? std::optional(false) : std::nullopt;
    const telemetry::Telemetry t         = telemetry::init(dir, analytics, "1.2.3");
    print_flags("enabled");
    t.set_analytics(true);
    print_flags("after_on");
    t.set_analytics(false);
    print_flags("after_off");
    t.set_analytics(std::nullopt);
    print_flags("after_unset");
    t.shutdown();
    return 0;
}

// Usage events through the real handle, uploaded by the exit steps.
int events(const std::string & dir) {
    const auto                 start = std::chrono::steady_clock::now();
    const telemetry::Telemetry t     = telemetry::init(dir, std::nullopt, "1.2.3");
    const telemetry::Telemetry other = telemetry::init("", false, "1.2.3");
    std::printf("session=%s\nother_session=%s\n", t.session().c_str(), other.session().c_str());
    t.track("app_open");
    std::this_thread::sleep_for(150ms);
    t.track_value("batch_run", 2.5);
    // No event can be stamped later than the time since before init(), however slow the machine.
    std::printf("track_ms=%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              std::chrono::steady_clock::now() - start)
                                                              .count()));
    const auto before = std::chrono::steady_clock::now();
    t.shutdown();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    // Once the worker has ended, shutdown still takes its 400 ms.
    const auto again = std::chrono::steady_clock::now();
    t.shutdown();
    const auto waited_again =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - again);
    std::printf("shutdown_ms=%lld\nsecond_shutdown_ms=%lld\n", static_cast<long long>(waited.count()),
                static_cast<long long>(waited_again.count()));
    return 0;
}

void fail_on_thread(const char * name, const std::string & message) {
    std::thread t([&] {
        if (name[0] != '\0') {
            support::set_thread_name(name);
        }
        support::fatal(message);
    });
    t.join();
}

[[noreturn]] void fail_inside_noexcept(const std::string & message) noexcept {
    support::fatal(message);
}

int crash(const std::string & scenario, const std::string & dir) {
    const std::string          home    = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string          message = "could not read " + home + "/Pictures/a.jpg";
    const telemetry::Telemetry t       = telemetry::init(dir, scenario != "fatal-disabled", "1.2.3");
    if (scenario == "fatal-named" || scenario == "fatal-disabled") {
        fail_on_thread("image worker", message);
    } else if (scenario == "fatal-unnamed") {
        fail_on_thread("", message);
    } else if (scenario == "fatal-main") {
        support::fatal(message);
    } else if (scenario == "fatal-two") {
        std::barrier together(2);
        std::thread  one([&] {
            support::set_thread_name("one");
            together.arrive_and_wait();
            support::fatal("first " + std::string(3000, 'x'));
        });
        std::thread  two([&] {
            support::set_thread_name("two");
            together.arrive_and_wait();
            support::fatal("second " + std::string(3000, 'y'));
        });
        one.join();
        two.join();
    } else if (scenario == "fatal-noexcept") {
        // The unwinding stops at the noexcept frame; the thread must park, not take the process down. Parked, it
        // has reported and printed its line.
        std::thread([&] {
            support::set_thread_name("parked");
            fail_inside_noexcept(message);
        }).detach();
        while (!std::ranges::any_of(test_support::other_threads(), test_support::is_paused)) {
            std::this_thread::sleep_for(10ms);
        }
    } else if (scenario == "terminate") {
        std::thread([&] {
            support::set_thread_name("thrower");
            throw std::runtime_error("uncaught at " + home + "/x");
        }).join();
    } else {
        std::printf("unknown scenario\n");
        return 2;
    }
    std::printf("survived=1\n");
    std::fflush(stdout);
    // Skips static destructors: other threads may still be parked or uploading.
    _exit(0);
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: telemetry_child <scenario> <data folder>\n");
        return 2;
    }
    telemetry::global_init();
    const std::string scenario = argv[1];
    const std::string dir      = argv[2];
    int               rc       = 2;
    if (scenario == "opt-out" || scenario == "opt-out-setting-off") {
        rc = opt_out(dir, scenario == "opt-out" ? "" : "off");
    } else if (scenario == "events") {
        rc = events(dir);
    } else {
        rc = crash(scenario, dir);
    }
    std::fflush(nullptr);
    _exit(rc);
}
