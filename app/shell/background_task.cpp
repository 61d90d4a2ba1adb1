#include "app/shell/background_task.h"

#include "support/fatal.h"
#include "support/thread.h"

#include <new>  // std::bad_alloc

namespace app::shell {

namespace {

void tell(const task_failed_fn & failed, std::string_view message) noexcept {
    try {
        failed(message);
    } catch (...) {
        // Out of memory again while telling: nothing more can be done for the one who waits.
    }
}

}  // namespace

void run_background_task(const std::function<void()> & body, const task_failed_fn & failed) {
    // Runs only when fatal() ends the thread while it is in scope: also when the thread parks below, holding body's
    // frames (and whatever they hold) for good.
    const support::fatal_end_notice on_fatal([&failed]() noexcept { tell(failed, support::ending_message()); });
    support::fatal_on_exception([&] {
        try {
            body();
        } catch (const std::bad_alloc &) {
            tell(failed, "out of memory");
        }
    });
}

}  // namespace app::shell
