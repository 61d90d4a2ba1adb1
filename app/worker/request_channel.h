// The worker's request channel: an unbounded multi-producer, single-consumer first-in-first-out queue.
//
// A send never blocks and fails only once the receiving end is gone. The receiver sees the channel closed when
// every sender has been destroyed and the queue is empty. Senders are cheap to copy (each copy counts as one
// sending end); the receiver is move-only. A sender can also close the channel for all of them at once, for a
// sending end that a thread parked by fatal() keeps for good.
//
//     auto [tx, rx] = app::worker::make_channel<int>();
//     std::thread t([rx = std::move(rx)]() mutable { while (auto v = rx.receive()) use(*v); });
//     if (!tx.send(42)) { /* the receiver is gone */ }
//     tx = {};  // last sender dropped: the thread's receive() returns nullopt and it ends
#pragma once

#include <condition_variable>  // std::condition_variable
#include <cstddef>             // std::size_t
#include <list>                // std::list
#include <memory>              // std::shared_ptr
#include <mutex>               // std::mutex
#include <optional>            // std::optional
#include <utility>             // std::move, std::pair

namespace app::worker {

namespace detail {

// The queue is a list, not a deque: an empty list holds no memory, so close_and_take can hand the queue over
// without allocating, as a receiver that ends for lack of memory must.
template <class T>
struct channel_state {
    std::mutex              mutex;
    std::condition_variable ready;
    std::list<T>            queue;
    std::size_t             n_senders      = 0;
    bool                    receiver_alive = true;
    bool                    senders_closed = false;  // close_for_all: as if every sender were gone
};

}  // namespace detail

template <class T>
class channel_receiver;

template <class T>
class channel_sender {
public:
    channel_sender() = default;  // an empty sender: every send fails
    channel_sender(const channel_sender & other) : state_(other.state_) { attach(); }
    channel_sender(channel_sender && other) noexcept : state_(std::move(other.state_)) {}
    channel_sender & operator=(channel_sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~channel_sender() { detach(); }

    // Queues the value and wakes the receiver. Returns false (and drops the value) when the receiver is gone.
    [[nodiscard]] bool send(T value) {
        if (!state_) {
            return false;
        }
        {
            const std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive || state_->senders_closed) {
                return false;
            }
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    // Queues the values of `nodes` (their list nodes are moved in, nothing is allocated) and wakes the receiver.
    // Returns false (and drops them) when the receiver is gone.
    bool send_nodes(std::list<T> && nodes) noexcept {
        if (!state_) {
            return false;
        }
        {
            const std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive || state_->senders_closed) {
                return false;
            }
            state_->queue.splice(state_->queue.end(), nodes);
        }
        state_->ready.notify_one();
        return true;
    }

    // Closes the channel as if every sender had been destroyed: the receiver sees it closed once the queue is empty,
    // and every later send, through any copy, fails.
    void close_for_all() noexcept {
        if (!state_) {
            return;
        }
        {
            const std::lock_guard lock(state_->mutex);
            state_->senders_closed = true;
        }
        state_->ready.notify_all();
    }

private:
    template <class U>
    friend std::pair<channel_sender<U>, channel_receiver<U>> make_channel();

    explicit channel_sender(std::shared_ptr<detail::channel_state<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (state_) {
            const std::lock_guard lock(state_->mutex);
            ++state_->n_senders;
        }
    }
    void detach() noexcept {
        if (!state_) {
            return;
        }
        bool closed = false;
        {
            const std::lock_guard lock(state_->mutex);
            closed = --state_->n_senders == 0;
        }
        if (closed) {
            state_->ready.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::channel_state<T>> state_;
};

template <class T>
class channel_receiver {
public:
    channel_receiver()                                     = default;
    channel_receiver(const channel_receiver &)             = delete;
    channel_receiver & operator=(const channel_receiver &) = delete;
    channel_receiver(channel_receiver && other) noexcept   = default;
    channel_receiver & operator=(channel_receiver && other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~channel_receiver() { close(); }

    // Waits for the next value in arrival order. Returns nullopt once the queue is empty and every sender is gone
    // (or one closed the channel for all).
    [[nodiscard]] std::optional<T> receive() {
        if (!state_) {
            return std::nullopt;
        }
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [this] {
            return !state_->queue.empty() || state_->n_senders == 0 || state_->senders_closed;
        });
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    // Marks the receiver gone, so that every later send fails, and hands back what was still queued, oldest first.
    // A receiver that ends early uses it to answer what it will never serve. Allocates nothing.
    [[nodiscard]] std::list<T> close_and_take() noexcept {
        std::list<T> queued;
        if (!state_) {
            return queued;
        }
        {
            const std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            queued.swap(state_->queue);
        }
        state_.reset();
        return queued;
    }

private:
    template <class U>
    friend std::pair<channel_sender<U>, channel_receiver<U>> make_channel();

    explicit channel_receiver(std::shared_ptr<detail::channel_state<T>> state) : state_(std::move(state)) {}

    void close() noexcept { (void)close_and_take(); }

    std::shared_ptr<detail::channel_state<T>> state_;
};

// Makes a channel with one sending end and its receiving end.
template <class T>
[[nodiscard]] std::pair<channel_sender<T>, channel_receiver<T>> make_channel() {
    auto state = std::make_shared<detail::channel_state<T>>();
    return {channel_sender<T>(state), channel_receiver<T>(state)};
}

}  // namespace app::worker
