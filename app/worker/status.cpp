// The shared engine status and its JSON form.
#include "app/worker/status.h"

#include "app/worker/events.h"

#include "support/json.h"

namespace app::worker {

// Builds each status record outside the lock, copies it into the mutex-guarded cell that readers
// copy from, and serializes the writer's own copy for the event, so emitting never holds the lock.
std::string_view status_state_text(status_state state) noexcept {
    switch (state) {
    case status_state::loading: return "loading";
    case status_state::ready: return "ready";
    case status_state::working: return "working";
    case status_state::error: return "error";
    }
    // Reached only by a value outside the four enumerators; with no default case, compilers can
    // warn when a new state lacks a text.
    return "error";
}

SharedStatus make_shared_status() {
    return std::make_shared<status_cell>();
}

Status read_status(const SharedStatus & status) {
    const std::lock_guard lock(status->mutex);
    return status->status;
}

void set_status(app_handle & app, const SharedStatus & status, status_state state, std::optional<std::string> message,
                std::optional<engine::Device> device) {
    // Starts from a fresh record, so a message or device not passed in becomes null instead of
    // lingering from the previous state.
    Status next;
    next.state   = std::string(status_state_text(state));
    next.message = std::move(message);
    if (device) {
        next.device = std::string(engine::device_name(*device));
    }
    {
        const std::lock_guard lock(status->mutex);
        // Copied, not moved, because next is serialized after the lock is released.
        status->status = next;
    }
    // The record is stored before the emit, so get_status stays right even when the event is lost.
    (void)app.emit(event_status, serialize_status(next));
}

std::string serialize_status(const Status & status) {
    return support::object_writer()
        .string("state", status.state)
        .optional_string("message", status.message)
        .optional_string("device", status.device)
        .finish();
}

}  // namespace app::worker
