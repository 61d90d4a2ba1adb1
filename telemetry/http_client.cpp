// libcurl behind http_client. CURLOPT_NOSIGNAL keeps libcurl's time-outs off SIGALRM, which is process-wide.
#include "http_client.h"

#include <cstddef>
#include <mutex>

#include <curl/curl.h>

namespace telemetry::detail {

void http_client::handle_deleter::operator()(void* handle) const noexcept {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

// The status line is all the worker needs: refusing the first piece of a body ends the transfer, so a server
// that trickles an endless body cannot hold the worker until the time-out.
static std::size_t refuse_body(char*, std::size_t, std::size_t, void*) { return 0; }

void ensure_curl_initialised() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<http_client> http_client::make(std::chrono::milliseconds timeout) noexcept {
    ensure_curl_initialised();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return std::nullopt;
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) != CURLE_OK) {
        // The default client's limit.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    }
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, refuse_body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "zorvik-telemetry");
    return http_client(curl);
}

std::optional<long> http_client::post_json(const std::string& url, const std::string& body) noexcept {
    CURL* curl = static_cast<CURL*>(handle_.get());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty Expect header stops libcurl from waiting for "100 Continue" on larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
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
