// A blocking HTTP client for the telemetry uploads, over one libcurl easy handle (connections are reused).
#pragma once

#include <chrono>    // std::chrono::milliseconds
#include <optional>  // std::optional
#include <string>    // std::string
#include <utility>   // std::move

#include "support/curl.h"

namespace telemetry::detail {

class http_client {
public:
    // A client whose every request gives up after `timeout`; nullopt when libcurl cannot make a handle.
    [[nodiscard]] static std::optional<http_client> make(std::chrono::milliseconds timeout) noexcept;

    // POSTs `body` as application/json. The status code when a response arrived (whatever it is), nullopt when
    // none did (no connection, dropped connection, time-out, an address that is not http or https). The
    // response body is not read.
    [[nodiscard]] std::optional<long> post_json(const std::string & url, const std::string & body) noexcept;

private:
    explicit http_client(support::curl_ptr handle) noexcept : handle_(std::move(handle)) {}

    support::curl_ptr handle_;
};

}  // namespace telemetry::detail
