// The image worker: one background thread that owns the engine and the open image, takes Requests from its channel
// one at a time in arrival order, and answers each with events; it also keeps the shared engine status.
//
//     auto [tx, rx] = app::worker::make_request_channel();
//     app::worker::SharedStatus status = app::worker::make_shared_status();
//     std::thread([handle, config, rx = std::move(rx), status]() mutable {
//         app::worker::run_worker_thread(handle, config, std::move(rx), status);
//     }).detach();
//     (void)tx.send(app::worker::Request{app::worker::Request::Open{.path = "photo.png"}, 1});
#pragma once

#include "app/worker/app_handle.h"
#include "app/worker/output_paths.h"
#include "app/worker/request.h"
#include "app/worker/status.h"

#include <cstddef>  // std::size_t

namespace app::worker {

// At most this many earlier images are kept for undo.
inline constexpr std::size_t UNDO_LIMIT = 8;

// The body of the worker thread. Sets "loading", loads the engine (on failure away from the CPU, once more on the
// CPU), publishes "ready" or "error", then serves requests until every sending end of the channel is gone. Returns
// nothing and reports nothing at its end. Nobody needs to join the thread. A request that runs out of memory
// (std::bad_alloc) is answered "out of memory" in its own event's failure form, and the next one is served. When
// fatal() ends the thread instead, or any other exception leaves a request (which ends it as fatal("uncaught
// exception: <what>")), the status turns to "error" with the fatal message, the request in flight and every
// queued one are answered on their events with that message as the error, and the channel closes, so that later
// sends fail; all this also when the unwinding of fatal() stops at a noexcept frame and the thread parks.
void run_worker_thread(app_handle_ptr app, EngineConfig config, request_receiver requests, SharedStatus status);

}  // namespace app::worker
