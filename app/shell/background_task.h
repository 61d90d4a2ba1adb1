// The body of a background thread that someone waits on: a command's reply, or the page that waits for a download's
// closing event. Whatever ends the thread, the one who waits hears of it.
//
//     auto started = support::spawn_detached("update-check", 0, [reply] {
//         app::shell::run_background_task([&] { reply.resolve(check()); },
//                                         [&](std::string_view message) { reply.reject(std::string(message)); });
//     });
#pragma once

#include "support/fatal.h"
#include "support/thread.h"

#include <new>          // std::bad_alloc
#include <string_view>  // std::string_view

namespace app::shell {

namespace detail {

// Tells the one who waits; an exception (out of memory again) is dropped, since nothing more can be done for them.
template <class Failed>
void tell_task_failed(Failed & failed, std::string_view message) noexcept {
    try {
        failed(message);
    } catch (...) {
    }
}

}  // namespace detail

// Runs body(). When it runs out of memory (std::bad_alloc), failed("out of memory") runs and the thread carries on.
// When fatal() ends the thread inside it (any other exception that leaves body counts as fatal("uncaught exception:
// <what>"), as on any spawned thread), failed gets the fatal message, whether the unwinding comes back through this
// frame or the thread parks at a noexcept frame below it. `failed` (called with a std::string_view) runs at most once,
// on this thread, and not at all when body returns; it must not call fatal() nor wait for anything that body may
// still hold (a lock it took); an exception it throws is dropped.
//
// Both are taken by reference and nothing is allocated before the notice that answers a fatal end is in place, so
// the thread's first allocation failing is answered like any later one: call this first in a thread's body.
template <class Body, class Failed>
void run_background_task(Body && body, Failed && failed) {
    // Runs only when fatal() ends the thread while it is in scope: also when the thread parks below, holding body's
    // frames (and whatever they hold) for good.
    const support::fatal_end_notice on_fatal(
        [&failed]() noexcept { detail::tell_task_failed(failed, support::ending_message()); });
    support::fatal_on_exception([&body, &failed] {
        try {
            body();
        } catch (const std::bad_alloc &) {
            detail::tell_task_failed(failed, "out of memory");
        }
    });
}

}  // namespace app::shell
