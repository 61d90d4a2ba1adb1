// The running host as the sources serving window `main` see it: the schemes, the dialogs, the "plugin:" commands,
// the reply path and the test mode. Main thread only, unless a declaration says otherwise.
#pragma once

#include "desktop/desktop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace desktop::detail {

inline constexpr std::string_view page_origin = "zorvik://localhost/";

struct host_state {
    const app_config::context * ctx = nullptr;
    app_hooks                   hooks;
    GtkApplication *            app         = nullptr;
    WebKitWebContext *          web_context = nullptr;
    WebKitUserContentManager *  ucm         = nullptr;
    GtkWidget *                 window      = nullptr;
    WebKitWebView *             view        = nullptr;
    std::string                 token;                // the bridge's secret, known only to the top frame's invoke()
    bool                        automation  = false;  // a WebDriver session may drive the view
    bool                        setup_done  = false;
    int                         activations = 0;  // every "activate", the second starts included
    int                         presents    = 0;  // the activations that showed the window already there
};

// The host of the running run_app; null before and after it.
extern host_state * g_host;

// Whether uri is the embedded application page, with or without a fragment: the only page the view may show.
[[nodiscard]] bool is_app_page(const char * uri);

// Hands dropped files to the page as the drop event, at window coordinates (x, y).
void deliver_drop(const std::vector<std::string> & paths, double x, double y);

}  // namespace desktop::detail
