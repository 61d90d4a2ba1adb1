// The events a test double received, in the order they were emitted, with ways to wait for the ones a test expects
// (events come from the worker's and the downloads' threads). The waits have no time limit of their own: an event
// that is promised comes however busy the machine is, and ctest's limit for the test is the backstop. A test that
// waits for a thread's notice of its own end gives one generous limit instead (take_within): a broken notice never
// comes, and the test should fail saying so rather than hang until ctest's limit.
#pragma once

#include <chrono>              // std::chrono::seconds
#include <condition_variable>  // std::condition_variable
#include <algorithm>           // std::min
#include <cstddef>             // std::size_t, std::ptrdiff_t
#include <mutex>               // std::mutex
#include <string>              // std::string
#include <string_view>         // std::string_view
#include <utility>             // std::exchange
#include <vector>              // std::vector

namespace test_support {

struct recorded_event {
    std::string name;
    std::string json;
    bool        operator==(const recorded_event &) const = default;
};

class event_log {
public:
    void record(std::string_view name, std::string_view json_text) {
        {
            const std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), std::string(json_text)});
        }
        changed_.notify_all();
    }

    std::vector<recorded_event> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

    // Takes the events recorded so far and forgets them.
    std::vector<recorded_event> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    // Waits until `n` events are recorded; returns and forgets them.
    std::vector<recorded_event> take(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return events_.size() >= n; });
        std::vector<recorded_event> taken(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
        return taken;
    }

    // Waits until `n` events are recorded or `limit` has passed; returns and forgets those that came, fewer than
    // `n` when the time ran out.
    std::vector<recorded_event> take_within(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
        const auto                  end = events_.begin() + static_cast<std::ptrdiff_t>(std::min(n, events_.size()));
        std::vector<recorded_event> taken(events_.begin(), end);
        events_.erase(events_.begin(), end);
        return taken;
    }

    // Waits until an event with this name has arrived; returns its payload.
    std::string wait_for(std::string_view name) {
        std::unique_lock lock(mutex_);
        std::string      payload;
        changed_.wait(lock, [&] {
            for (const auto & event : events_) {
                if (event.name == name) {
                    payload = event.json;
                    return true;
                }
            }
            return false;
        });
        return payload;
    }

private:
    mutable std::mutex          mutex_;
    std::condition_variable     changed_;
    std::vector<recorded_event> events_;
};

}  // namespace test_support
