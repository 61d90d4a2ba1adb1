// A blocking HTTP client for the telemetry uploads, over one libcurl easy handle (connections are reused).
#pragma once

#include <chrono>    // std::chrono::milliseconds
#include <memory>    // std::unique_ptr
#include <optional>  // std::optional
#include <string>    // std::string

namespace telemetry::detail {

// curl_global_init, once per process; must run before a second thread exists.
void ensure_curl_initialised() noexcept;

class http_client {
public:
    // A client whose every request gives up after `timeout`; nullopt when libcurl cannot make a handle.
    [[nodiscard]] static std::optional<http_client> make(std::chrono::milliseconds timeout) noexcept;

    // POSTs `body` as application/json. The status code when a response arrived (whatever it is), nullopt when
    // none did (no connection, dropped connection, time-out, an address that is not http or https). The
    // response body is not read.
    [[nodiscard]] std::optional<long> post_json(const std::string& url, const std::string& body) noexcept;

private:
    struct handle_deleter {
        void operator()(void* handle) const noexcept;
    };
    explicit http_client(void* handle) noexcept : handle_(handle) {}

    std::unique_ptr<void, handle_deleter> handle_;
};

}  // namespace telemetry::detail
