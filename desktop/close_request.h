// The host's side of closing window `main` while the page holds unsaved work (see desktop::ask_before_close).
// Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace desktop::detail {

// Lets the window's close ask the page first whenever the page has said it holds unsaved work.
void watch_close_requests(GtkWidget * window);

// A page is loading: what the last one held is gone, so a close no longer asks, and an open question is dropped.
void forget_close_request();

// Whether a close now would ask the page instead of closing.
[[nodiscard]] bool close_asks_page();

}  // namespace desktop::detail
