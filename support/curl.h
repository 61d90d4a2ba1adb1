// libcurl as every request of the program uses it: set up once per process, one owner per easy handle.
//
//     support::curl_ptr client = support::new_curl_handle(support::redirects::follow);
//     if (!client) {
//         return std::unexpected(std::string("could not create the HTTP client"));
//     }
#pragma once

#include <memory>  // std::unique_ptr

#include <curl/curl.h>

namespace support {

// curl_global_init, once per process; must run before a second thread exists.
void ensure_curl_initialised() noexcept;

struct curl_deleter {
    void operator()(CURL * handle) const noexcept { curl_easy_cleanup(handle); }
};
using curl_ptr = std::unique_ptr<CURL, curl_deleter>;

enum class redirects { refuse, follow };

// The options every request of the program has: time-outs that never use signals (SIGALRM is process-wide), and
// with redirects::follow up to ten redirections followed. Set again after curl_easy_reset. Returns the first
// failure of curl_easy_setopt, or CURLE_OK.
[[nodiscard]] CURLcode set_common_options(CURL * handle, redirects redirections) noexcept;

// A new easy handle with the common options, or null when libcurl cannot make one (or set them).
[[nodiscard]] curl_ptr new_curl_handle(redirects redirections) noexcept;

}  // namespace support
