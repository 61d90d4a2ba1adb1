// Threads started all at once, ahead of need, each parked until it is handed one task.
//
// For a library that asks for its threads one at a time and cannot recover when one of them fails to start (ONNX
// Runtime's thread pools wait for ever on the ones already running): the threads are started here first, where a
// failure is still an error value and nothing of the library's is waiting, and the library's requests for a thread
// become hand-overs that cannot fail.
//
//     auto pool = support::parked_threads::start(7, "ort-pool");
//     if (!pool) {
//         return std::unexpected("could not start 7 processing threads: " + pool.error());
//     }
//     void * handle = (*pool)->hand_over(&run_loop, loop_state);   // null once every thread has its task
//     support::parked_threads::join(handle);                       // waits for run_loop(loop_state) to return
#pragma once

#include <condition_variable>  // std::condition_variable
#include <cstddef>             // std::size_t
#include <expected>            // std::expected
#include <memory>              // std::unique_ptr
#include <mutex>               // std::mutex
#include <string>              // std::string
#include <string_view>         // std::string_view
#include <vector>              // std::vector

#include <pthread.h>  // pthread_t

namespace support {

class parked_threads {
public:
    using task_fn = void (*)(void *);

    // Starts n threads with this name (none when empty) and stack size (the system's default when 0), and returns
    // once every one of them carries its name and waits for a task. When one of them cannot start, the ones already
    // started are told to end and joined, and the error is the OS's text for the failure ("Resource temporarily
    // unavailable (os error 11)").
    [[nodiscard]] static std::expected<std::unique_ptr<parked_threads>, std::string> start(std::size_t      n,
                                                                                           std::string_view name,
                                                                                           std::size_t stack_bytes = 0);

    parked_threads(const parked_threads &)             = delete;
    parked_threads & operator=(const parked_threads &) = delete;
    // Tells the threads still parked to end and joins every thread: a task handed over and not joined yet is waited
    // for, so the owner ends its tasks first.
    ~parked_threads();

    // Gives task(argument) to the next parked thread; answers a handle for join(), or null when every thread has
    // been handed its task already. Allocates nothing and never blocks on a task.
    [[nodiscard]] void * hand_over(task_fn task, void * argument) noexcept;

    // Waits until the task behind this handle (from hand_over of any pool) has returned and its thread has ended.
    static void join(void * handle) noexcept;

    // How many threads were started.
    [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }

    // True when some task handed over has not been joined yet.
    [[nodiscard]] bool running() const noexcept;

private:
    struct slot {
        parked_threads * owner = nullptr;
        pthread_t        thread{};
        bool             started  = false;
        bool             joined   = false;
        task_fn          task     = nullptr;
        void *           argument = nullptr;
    };

    explicit parked_threads(std::size_t n);
    static void * park(void * raw) noexcept;
    void          end_all() noexcept;

    std::vector<slot>       slots_;
    std::size_t             handed_ = 0;  // slots_[0, handed_) have their task
    std::size_t             parked_ = 0;  // threads that have named themselves and wait for a task
    bool                    ending_ = false;
    mutable std::mutex      lock_;
    std::condition_variable changed_;
    std::string             name_;
};

}  // namespace support
