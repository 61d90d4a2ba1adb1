// The update check: fetch the maker's update manifest and compare its versions with the running one.
//
//     auto result = app::shell::check_for_update(telemetry::api_base(), "0.7.0");   // blocks: run it on a task thread
//     if (result) { reply(app::shell::update_check_result_json(*result)); } else { fail(result.error()); }
#pragma once

#include <compare>      // std::strong_ordering
#include <cstdint>      // std::uint64_t
#include <expected>     // std::expected
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace app::shell {

struct UpdateManifest {
    std::optional<std::string> latest;
    std::optional<std::string> min_supported;  // JSON key "minSupported"
    std::optional<std::string> url;
    std::optional<std::string> notes;
};

struct UpdateCheckResult {
    std::optional<std::string> latest;
    std::optional<std::string> url;
    std::optional<std::string> notes;
    bool                       update_available = false;
    bool                       update_required  = false;
};

struct version_triple {
    std::uint64_t major                                     = 0;
    std::uint64_t minor                                     = 0;
    std::uint64_t patch                                     = 0;
    auto          operator<=>(const version_triple &) const = default;
};

// Reads the manifest: an object with the optional string members latest, minSupported, url, notes (other keys
// skipped, one of the four twice is an error), or an array of exactly four strings or nulls in that order.
// Fails with the reader's description.
[[nodiscard]] std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body);

// "MAJOR.MINOR.PATCH" after trimming Unicode white space; each piece an optional "+" and decimal digits that fit
// in 64 bits. Anything else gives none.
[[nodiscard]] std::optional<version_triple> parse_version(std::string_view text);

// Copies latest, url and notes; each flag is true only when both versions parse and the manifest's is newer.
[[nodiscard]] UpdateCheckResult evaluate_update(const UpdateManifest & manifest, std::string_view running_version);

// {"latest":...,"url":...,"notes":...,"updateAvailable":...,"updateRequired":...}
[[nodiscard]] std::string update_check_result_json(const UpdateCheckResult & result);

// GET api_base + "/api/updates/zorvik" with the query platform=linux, then evaluate_update. Blocking. Fails with
// "could not reach <host>: <cause>", "update check failed (<code> <phrase>)", "unexpected response from <host>:
// <cause>", "out of memory" (libcurl's, before the request goes out) or "could not start the network library" (no
// libcurl handle). <host> is the host of the address asked (the base in JSON quotes when it has none); <cause> is
// "out of memory" whenever one of libcurl's allocations found no memory during the check, whatever libcurl calls the
// failure. Throws std::bad_alloc when its own memory runs short, the body's buffer in libcurl's callback included
// (thrown once libcurl has returned).
[[nodiscard]] std::expected<UpdateCheckResult, std::string> check_for_update(std::string_view api_base,
                                                                             std::string_view running_version);

// open_update_url's guard: only text starting with the 8 bytes "https://" may be opened.
[[nodiscard]] bool is_openable_update_url(std::string_view url);

}  // namespace app::shell
