// desktop::emit: one first-in-first-out queue from any thread onto the main loop, drained in order.
#include "desktop/desktop.h"

#include "desktop/bridge_protocol.h"
#include "desktop/host_impl.h"

#include <glib.h>

#include <deque>  // std::deque
#include <mutex>  // std::mutex, std::lock_guard

namespace desktop {

namespace {

// Enough for any burst the program makes (a batch emits two events per file); beyond it the page is not reading.
constexpr std::size_t max_queued_events = 100000;

struct event_fifo {
    std::mutex              mutex;
    std::deque<std::string> scripts;            // prepared dispatch scripts
    bool                    attached  = false;  // the view exists
    bool                    scheduled = false;  // a drain is queued on the main loop
    // Runs the drain; made on the main thread when the page first loads, woken from any thread without allocating
    // (GLib ends the process when an allocation of its own fails, and a thread short of memory still emits).
    GSource * drain = nullptr;
};

event_fifo & fifo() {
    static event_fifo f;
    return f;
}

gboolean drain_cb(gpointer) {
    std::deque<std::string> batch;
    {
        std::lock_guard<std::mutex> lock(fifo().mutex);
        fifo().scheduled = false;
        if (!fifo().attached) {
            return G_SOURCE_CONTINUE;
        }
        batch.swap(fifo().scripts);
    }
    for (const auto & s : batch) {
        detail::evaluate_in_page(s);
    }
    return G_SOURCE_CONTINUE;
}

// Caller holds the mutex.
void schedule_locked() {
    if (fifo().attached && !fifo().scheduled && !fifo().scripts.empty()) {
        fifo().scheduled = true;
        detail::wake_source(fifo().drain);
    }
}

}  // namespace

std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) {
    auto script = dispatch_script(event, payload_json);
    if (!script) {
        return std::unexpected(script.error());
    }
    std::lock_guard<std::mutex> lock(fifo().mutex);
    if (fifo().scripts.size() >= max_queued_events) {
        return std::unexpected("event queue is full; dropped " + std::string(event));
    }
    fifo().scripts.push_back(std::move(*script));
    schedule_locked();
    return {};
}

namespace detail {

void events_attach() {
    std::lock_guard<std::mutex> lock(fifo().mutex);
    if (fifo().drain == nullptr) {
        fifo().drain = make_wake_source(&drain_cb);
    }
    fifo().attached = true;
    schedule_locked();
}

void events_detach() {
    std::lock_guard<std::mutex> lock(fifo().mutex);
    fifo().attached = false;
}

}  // namespace detail

}  // namespace desktop
