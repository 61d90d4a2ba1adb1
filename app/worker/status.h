// The worker's engine status: the record `get_status` answers and `zorvik:status` carries, the holder shared by
// the worker (the only writer) and the shell (a reader), and the one operation that changes it.
//
//     app::worker::SharedStatus status = app::worker::make_shared_status();           // "loading", no message, no device
//     app::worker::set_status(*handle, status, app::worker::status_state::ready, std::nullopt, engine::Device::Cpu);
//     std::string reply = app::worker::serialize_status(app::worker::read_status(status));
//     // {"state":"ready","message":null,"device":"Cpu"}
#pragma once

#include "app/worker/app_handle.h"
#include "engine/session.h"

#include <memory>    // std::shared_ptr
#include <mutex>     // std::mutex
#include <optional>  // std::optional
#include <string>    // std::string
#include <string_view>

namespace app::worker {

enum class status_state { loading, ready, working, error };

// "loading", "ready", "working" or "error".
[[nodiscard]] std::string_view status_state_text(status_state state) noexcept;

// The engine status; JSON keys in this order: state, message, device.
struct Status {
    std::string                state = "loading";  // one of the four texts of status_state
    std::optional<std::string> message;            // in state "error": the load error, or the fatal error's text
    std::optional<std::string> device;             // "WebGpu" or "Cpu" in states "ready" and "working"

    friend bool operator==(const Status &, const Status &) = default;
};

// One Status under one lock.
struct status_cell {
    mutable std::mutex mutex;
    Status             status;
};

// Shared by reference count between the worker and the shell; lives as long as either holds it.
using SharedStatus = std::shared_ptr<status_cell>;

// A new holder in state "loading" with no message and no device.
[[nodiscard]] SharedStatus make_shared_status();

// A copy of the current record, taken under the lock.
[[nodiscard]] Status read_status(const SharedStatus & status);

// Replaces the record whole (under the lock; nothing else happens there), then emits `zorvik:status` with it. The
// emit's outcome is dropped. Never fails.
void set_status(app_handle & app, const SharedStatus & status, status_state state, std::optional<std::string> message,
                std::optional<engine::Device> device);

// The compact JSON object {"state":...,"message":...,"device":...}; absent texts are null.
[[nodiscard]] std::string serialize_status(const Status & status);

}  // namespace app::worker
