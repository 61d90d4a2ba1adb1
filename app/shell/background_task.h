// The body of a background thread that someone waits on: a command's reply, or the page that waits for a download's
// closing event. Whatever ends the thread, the one who waits hears of it.
//
//     auto started = support::spawn_detached("update-check", 0, [reply] {
//         app::shell::run_background_task([&] { reply.resolve(check()); },
//                                         [&](std::string_view message) { reply.reject(std::string(message)); });
//     });
#pragma once

#include <functional>   // std::function
#include <string_view>  // std::string_view

namespace app::shell {

// Called with the reason a task ended early; must not call fatal(). An exception it throws is dropped.
using task_failed_fn = std::function<void(std::string_view message)>;

// Runs body. When it runs out of memory (std::bad_alloc), `failed` gets "out of memory" and the thread carries on.
// When fatal() ends the thread inside it (any other exception that leaves body counts as fatal("uncaught exception:
// <what>"), as on any spawned thread), `failed` gets the fatal message, whether the unwinding comes back through this
// frame or the thread parks at a noexcept frame below it. `failed` runs at most once, on this thread, and not at all
// when body returns; it must not wait for anything that body may still hold (a lock it took).
void run_background_task(const std::function<void()> & body, const task_failed_fn & failed);

}  // namespace app::shell
