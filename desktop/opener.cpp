// Opening a URL with the desktop's default handler (GIO), never through a shell.
#include "desktop/opener.h"

#include "desktop/host_impl.h"

#include <gio/gio.h>

namespace desktop {

std::expected<void, std::string> open_url(std::string_view url) {
    const std::string u(url);
    if (detail::test_mode_enabled()) {
        // Under test, record instead of starting a browser on the test display.
        detail::record_opened_url(u);
        return {};
    }
    GError * err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
        std::string text = err != nullptr ? err->message : "no handler for the address";
        g_clear_error(&err);
        return std::unexpected(text);
    }
    return {};
}

}  // namespace desktop
