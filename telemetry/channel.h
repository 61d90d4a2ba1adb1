// The telemetry channel: an unbounded multi-producer queue of TelemetryMessage values with one receiver, the
// worker. Sending never blocks; a message sent after the receiver is gone is dropped.
#pragma once

#include "event.h"

#include <chrono>              // std::chrono::steady_clock
#include <condition_variable>  // std::condition_variable
#include <cstddef>             // std::size_t
#include <deque>               // std::deque
#include <mutex>               // std::mutex
#include <variant>             // std::variant

namespace telemetry {

namespace message {
struct Track {
    Event event;
};
struct SetEnabled {
    bool enabled;
};
struct Shutdown {};
}  // namespace message

// What the handle sends to the worker.
using TelemetryMessage = std::variant<message::Track, message::SetEnabled, message::Shutdown>;

namespace detail {

class channel {
public:
    // Track messages waiting beyond this many are dropped, so a worker stuck in an upload cannot make the
    // program's memory grow without bound; control messages always go through.
    static constexpr std::size_t max_waiting_tracks = 10000;

    enum class receive_status { message, timed_out, disconnected };

    // False when the message was dropped (receiver gone, or too many events waiting).
    bool send(TelemetryMessage message);
    // Waits until a message arrives, `deadline` passes, or no sender is left and nothing waits.
    [[nodiscard]] receive_status receive_until(std::chrono::steady_clock::time_point deadline, TelemetryMessage & out);
    // The one sending handle let go; the receiver then sees `disconnected` once the queue is empty.
    void close_sender();
    // The receiver ended; later sends are dropped and what waits is freed.
    void               close_receiver();
    [[nodiscard]] bool is_receiver_closed();
    // A Shutdown waits in the queue, or the sender is gone: the receiver is about to end.
    [[nodiscard]] bool is_closing();

private:
    std::mutex                   mutex_;
    std::condition_variable      ready_;
    std::deque<TelemetryMessage> queue_;
    std::size_t                  n_tracks_         = 0;
    bool                         shutdown_waiting_ = false;
    bool                         sender_closed_    = false;
    bool                         receiver_closed_  = false;
};

}  // namespace detail
}  // namespace telemetry
