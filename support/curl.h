// libcurl as every request of the program uses it: set up once per process, one owner per easy handle, and its
// memory counted, so that a request can tell a failure for want of memory from one the network caused.
//
//     support::curl_ptr client = support::new_curl_handle(support::redirects::follow);
//     if (!client) {
//         return std::unexpected(std::string("could not create the HTTP client"));
//     }
//     const std::uint64_t refused = support::curl_allocations_refused();
//     const CURLcode      code    = curl_easy_perform(client.get());
//     if (code != CURLE_OK && support::curl_allocations_refused() != refused) { ... out of memory ... }
#pragma once

#include <cstdint>  // std::uint64_t
#include <memory>   // std::unique_ptr

#include <curl/curl.h>

namespace support {

// libcurl's global set-up, once per process; must run before a second thread exists. libcurl's memory comes from
// the C library's malloc and its kin, each allocation that finds no memory counted (see below). A process that set
// libcurl up itself before keeps what it set up.
void ensure_curl_initialised() noexcept;

// How many of libcurl's allocations have found no memory since the process started, on any thread: libcurl's own
// name resolver thread included. libcurl reports some of these as what they broke ("Could not resolve host: ..."
// when it had no memory for the address), so a request that saw this count move while it ran failed for want of
// memory, whatever libcurl's code says.
[[nodiscard]] std::uint64_t curl_allocations_refused() noexcept;

// A test's stand-in for a full memory: while set, each of libcurl's allocations first asks `refuse`, and one it
// refuses finds no memory. nullptr removes it. May be set at any time; `refuse` runs on libcurl's threads.
void set_curl_allocation_gate(bool (*refuse)() noexcept) noexcept;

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
