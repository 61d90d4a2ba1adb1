// libcurl behind http_client.
#include "http_client.h"

#include <cstddef>

namespace telemetry::detail {

// The status line is all the worker needs: refusing the first piece of a body ends the transfer, so a server
// that trickles an endless body cannot hold the worker until the time-out.
static std::size_t refuse_body(char *, std::size_t, std::size_t, void *) {
    return 0;
}

std::optional<http_client> http_client::make(std::chrono::milliseconds timeout) noexcept {
    support::curl_ptr handle = support::new_curl_handle(support::redirects::refuse);
    if (!handle) {
        return std::nullopt;
    }
    CURL * curl = handle.get();
    if (curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) != CURLE_OK) {
        // The default client's limit.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    }
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, refuse_body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "zorvik-telemetry");
    return http_client(std::move(handle));
}

std::optional<long> http_client::post_json(const std::string & url, const std::string & body) noexcept {
    CURL *       curl    = handle_.get();
    curl_slist * headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty Expect header stops libcurl from waiting for "100 Continue" on larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode rc     = curl_easy_perform(curl);
    long           status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // A status line counts as a response even when the body then broke off: the body is never read.
    if (status > 0) {
        return status;
    }
    (void)rc;
    return std::nullopt;
}

}  // namespace telemetry::detail
