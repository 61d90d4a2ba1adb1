// The host's side of window `main` while the page holds unsaved work (see desktop::ask_before_close): the close
// question, the session's logout held back, and the page's web process ending under it. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace desktop::detail {

// Lets the window's close ask the page first whenever the page has said it holds unsaved work, and handles the end
// of the view's web process: the question is dropped (the window closes as the title bar asks), and the page loads
// again and receives "zorvik:page-restarted" ({"reason"}), unless it died within ten seconds of the last such load.
void watch_close_requests(GtkWidget * window, WebKitWebView * view);

// A page is loading, or its process is gone: what it held is out of reach, so a close no longer asks, an open
// question is dropped and the logout is no longer held back.
void forget_close_request();

// Whether a close now would ask the page instead of closing.
[[nodiscard]] bool close_asks_page();

// Whether the session's logout is held back (a session manager took the request).
[[nodiscard]] bool logout_held();

}  // namespace desktop::detail
