// Private pieces shared by the host's sources: the main-thread hand-off, the running host, the test switches.
#pragma once

#include <functional>  // std::function
#include <string>      // std::string

namespace desktop::detail {

// True on the thread that called run_app (or on the first thread that asked, before run_app ran).
[[nodiscard]] bool is_main_thread() noexcept;
void               mark_main_thread() noexcept;

// Queues fn onto the GLib main loop; it always runs later, on the main thread, never on the caller's thread.
void post_to_main(std::function<void()> fn);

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
