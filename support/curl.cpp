// libcurl's one global set-up per process, and new easy handles with the options every request of the program
// shares (no signals, redirects followed when asked).
#include "support/curl.h"

#include <mutex>  // std::call_once

namespace support {

void ensure_curl_initialised() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_common_options(CURL * handle, redirects redirections) noexcept {
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (redirections == redirects::follow) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    }
}

curl_ptr new_curl_handle(redirects redirections) noexcept {
    ensure_curl_initialised();
    curl_ptr handle(curl_easy_init());
    if (handle) {
        set_common_options(handle.get(), redirections);
    }
    return handle;
}

}  // namespace support
