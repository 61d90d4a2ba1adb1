// A test double of the application handle: records every event in order, serves a chosen cache folder, and
// records clipboard writes (or refuses them with a chosen text).
#pragma once

#include "app/worker/app_handle.h"
#include "tests/support/event_log.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::worker::testing {

using test_support::recorded_event;

struct clipboard_write {
    std::vector<std::uint8_t> rgba;
    std::uint32_t             width  = 0;
    std::uint32_t             height = 0;
};

class recording_app final : public app_handle {
public:
    explicit recording_app(std::filesystem::path cache) : cache_(std::move(cache)) {}

    std::expected<void, std::string> emit(std::string_view event_name, std::string_view json_text) override {
        if (hook_) {
            hook_(event_name);
        }
        events_.record(event_name, json_text);
        return {};
    }

    std::expected<std::filesystem::path, std::string> cache_dir() override {
        if (cache_.empty()) {
            return std::unexpected(std::string("cannot resolve the cache folder"));
        }
        return cache_;
    }

    std::expected<void, std::string> write_clipboard_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                           std::uint32_t height) override {
        const std::lock_guard lock(mutex_);
        if (clipboard_error_) {
            return std::unexpected(*clipboard_error_);
        }
        clipboard_.push_back({{rgba.begin(), rgba.end()}, width, height});
        return {};
    }

    // Called on the emitting thread before each event is recorded (set it before the worker starts emitting).
    void on_emit(std::function<void(std::string_view)> hook) { hook_ = std::move(hook); }

    void refuse_clipboard(std::string text) {
        const std::lock_guard lock(mutex_);
        clipboard_error_ = std::move(text);
    }

    std::vector<recorded_event> events() const { return events_.events(); }

    std::vector<clipboard_write> clipboard() const {
        const std::lock_guard lock(mutex_);
        return clipboard_;
    }

    // Takes the events recorded so far and forgets them.
    std::vector<recorded_event> take() { return events_.take(); }

    // Waits until `n` events are recorded; returns and forgets them.
    std::vector<recorded_event> take(std::size_t n) { return events_.take(n); }

    // The same, but waits at most `limit`: fewer events when the time ran out.
    std::vector<recorded_event> take_within(std::size_t n, std::chrono::seconds limit) {
        return events_.take_within(n, limit);
    }

private:
    std::filesystem::path                 cache_;
    mutable std::mutex                    mutex_;
    test_support::event_log               events_;
    std::vector<clipboard_write>          clipboard_;
    std::optional<std::string>            clipboard_error_;
    std::function<void(std::string_view)> hook_;
};

}  // namespace app::worker::testing
