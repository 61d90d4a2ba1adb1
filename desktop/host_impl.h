// Private pieces shared by the host's sources: the main-thread hand-off, the running host, the test switches.
#pragma once

#include <functional>  // std::function
#include <list>        // std::list
#include <string>      // std::string

#include <glib.h>

namespace desktop::detail {

// True on the thread that called run_app (or on the first thread that asked, before run_app ran).
[[nodiscard]] bool is_main_thread() noexcept;
void               mark_main_thread() noexcept;

// Queues fn onto the GLib main loop; it always runs later, on the main thread, never on the caller's thread. Throws
// std::bad_alloc when fn cannot be queued; once run_app has started, GLib allocates nothing for it (GLib ends the
// process when an allocation of its own fails).
void post_to_main(std::function<void()> fn);
// Queues the task in `task` (a list of one, made ahead) as post_to_main does, allocating nothing: its node is moved
// into the queue. False, with `task` left as it was, before run_app has started the queue.
[[nodiscard]] bool post_made_task_to_main(std::list<std::function<void()>> & task) noexcept;
// Makes the source that runs what post_to_main queues; run_app calls it on the main thread before the loop runs.
void start_main_tasks();

// A source of the default main context that calls `run` on the main thread each time it is woken, made once. Waking
// it (wake_source) allocates nothing and may be done from any thread; wakes before `run` runs count once.
[[nodiscard]] GSource * make_wake_source(GSourceFunc run);
void                    wake_source(GSource * source) noexcept;

// True between the creation of window `main` and the end of the event loop.
[[nodiscard]] bool host_is_running() noexcept;

// The event queue: events wait until the page has loaded, then drain in order. Called on the main thread.
void events_attach();  // the page has loaded: deliver what waits, and everything later
void events_detach();  // a page is loading or the view is going away: keep queuing
// Evaluates one prepared dispatch script in the page (main thread; defined by the host).
void evaluate_in_page(const std::string & script);

// Whether the test mode is on (always false in the program); the opener then records URLs instead of launching.
// Both are defined by the test mode's two variants; record_opened_url is callable from any thread.
[[nodiscard]] bool test_mode_enabled() noexcept;
void               record_opened_url(const std::string & url);

}  // namespace desktop::detail
