// Opening a web address in the user's default browser (never through a shell command line).
//
//     if (auto r = desktop::open_url("https://ulvarnest.example/download"); !r) show(r.error());
#pragma once

#include <expected>     // std::expected
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace desktop {

// Hands the URL to the desktop's default handler. The caller checks what it may open; this function only launches.
// Fails with the system's text when no handler could be started.
[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);

}  // namespace desktop
