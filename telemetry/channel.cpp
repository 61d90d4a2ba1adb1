// Mutex and condition variable channel; the only lock the telemetry handle ever takes.
#include "channel.h"

namespace telemetry::detail {

bool channel::send(TelemetryMessage message) {
    const bool is_track = std::holds_alternative<message::Track>(message);
    {
        const std::lock_guard lock(mutex_);
        if (receiver_closed_ || (is_track && n_tracks_ >= max_waiting_tracks)) {
            return false;
        }
        n_tracks_ += is_track ? 1 : 0;
        // Stays set once a Shutdown is queued, even after the receiver takes it out, so
        // is_closing() never turns back to false.
        shutdown_waiting_ = shutdown_waiting_ || std::holds_alternative<message::Shutdown>(message);
        queue_.push_back(std::move(message));
    }
    ready_.notify_one();
    return true;
}

channel::receive_status channel::receive_until(std::chrono::steady_clock::time_point deadline, TelemetryMessage & out) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting and after each wake-up, so earlier messages and
    // spurious wake-ups are handled. woke with an empty queue can only mean that the sender
    // closed.
    const bool       woke = ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || sender_closed_; });
    // The queue is looked at before the closed flag, so messages sent before close_sender() are
    // still delivered.
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        if (std::holds_alternative<message::Track>(out)) {
            --n_tracks_;
        }
        return receive_status::message;
    }
    return woke ? receive_status::disconnected : receive_status::timed_out;
}

void channel::close_sender() {
    {
        const std::lock_guard lock(mutex_);
        sender_closed_ = true;
    }
    ready_.notify_all();
}

void channel::close_receiver() {
    // Declared before the lock and so destroyed after it: the waiting messages are freed once the
    // mutex is released.
    std::deque<TelemetryMessage> dropped;
    const std::lock_guard        lock(mutex_);
    receiver_closed_ = true;
    dropped.swap(queue_);
    n_tracks_ = 0;
}

bool channel::is_closing() {
    const std::lock_guard lock(mutex_);
    return shutdown_waiting_ || sender_closed_;
}

bool channel::is_receiver_closed() {
    const std::lock_guard lock(mutex_);
    return receiver_closed_;
}

}  // namespace telemetry::detail
