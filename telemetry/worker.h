// The body of the thread "telemetry": keeps the install id, batches usage events to /api/telemetry, keeps unsent
// events in telemetry-queue.jsonl between runs, sends the crash report left by the previous run, and applies the
// run-time switching of analytics. It reports nothing back; every failure is absorbed.
#pragma once

#include "channel.h"

#include <chrono>      // std::chrono::milliseconds, std::chrono::steady_clock
#include <cstddef>     // std::size_t
#include <filesystem>  // std::filesystem::path
#include <memory>      // std::shared_ptr
#include <string>      // std::string

namespace telemetry::detail {

// The worker's clock figures, and the clock the batch window is read on; tests shrink the figures to milliseconds
// and may give a clock that moves only when they move it.
struct worker_timing {
    std::chrono::milliseconds receive_wait{5000};   // longest wait for a message before the window is examined
    std::chrono::milliseconds batch_window{30000};  // a partial batch leaves once this has passed since the last upload
    std::chrono::milliseconds http_timeout{10000};  // per request
    std::chrono::steady_clock::time_point (*window_clock)() = [] { return std::chrono::steady_clock::now(); };
};

inline constexpr std::size_t batch_size        = 20;
inline constexpr std::size_t max_queued_events = 500;

struct worker_args {
    std::shared_ptr<channel>              rx;
    std::filesystem::path                 data_dir;  // empty: nothing is read from or written to disk
    std::string                           app;
    std::string                           version;
    bool                                  enabled = false;
    std::string                           session;
    std::chrono::steady_clock::time_point start;
    worker_timing                         timing;
};

// Runs the worker on the calling thread until Shutdown or until the sender is gone; closes the receiving end when
// it returns (or when its thread is ended).
void run_telemetry_worker(worker_args args);

// Starts run_telemetry_worker on a detached thread named "telemetry" with a 2 MiB stack. False when the thread
// could not be started; the channel's receiving end is then closed.
bool start_worker_thread(worker_args args) noexcept;

}  // namespace telemetry::detail
