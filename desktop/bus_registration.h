// Registering the single-instance application on the session bus, with the retries a start needs while the previous
// instance is ending. Main thread only, before the application runs.
#pragma once

#include <gtk/gtk.h>

#include <expected>    // std::expected
#include <functional>  // std::function
#include <string>      // std::string

namespace app_config {
struct context;
}

namespace desktop::detail {

// Registers an application made by `make_app` under the context's identifier: this start becomes the running
// instance, or a second start that hands over to it (g_application_run then asks it to show its window). An instance
// that is ending may still hold the name but never answer the question for its actions (it is gone before it
// answers, or, stopped or slowed down, it answers only after D-Bus's 25 s): the start then tries again every 50 ms,
// for about a second from that refusal, until the name is free. Fails with the one line the program prints.
[[nodiscard]] std::expected<GtkApplication *, std::string> register_application(
    const app_config::context & ctx, const std::function<GtkApplication *()> & make_app);

}  // namespace desktop::detail
