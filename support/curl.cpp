// libcurl's one global set-up per process, and new easy handles with the options every request of the program
// shares (no signals, redirects followed when asked).
#include "support/curl.h"

#include <mutex>  // std::call_once

namespace support {

void ensure_curl_initialised() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode set_common_options(CURL * handle, redirects redirections) noexcept {
    CURLcode code = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK && redirections == redirects::follow) {
        code = curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        if (code == CURLE_OK) {
            code = curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
        }
    }
    return code;
}

curl_ptr new_curl_handle(redirects redirections) noexcept {
    ensure_curl_initialised();
    curl_ptr handle(curl_easy_init());
    if (handle && set_common_options(handle.get(), redirections) != CURLE_OK) {
        handle.reset();
    }
    return handle;
}

}  // namespace support
