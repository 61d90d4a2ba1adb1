/*
 * Fetches a small JSON manifest over HTTP and works out whether the running version is older than
 * the latest one or than the oldest one still supported. check_for_update builds the address, has
 * libcurl pass the body piece by piece to a callback, then parses the collected text and compares
 * version triples. The callback and the check share one manifest_fetch, whose flags tell a
 * transfer the callback stopped from one that broke by itself. Expected failures come back as
 * finished texts, and running out of memory is kept apart from network trouble throughout.
 */
#include "app/shell/update_check.h"

#include "app/shell/http_status.h"
#include "support/text.h"
#include "support/json.h"
#include "support/os_error.h"

#include <algorithm>  // std::ranges::find
#include <array>      // std::array
#include <memory>     // std::unique_ptr

#include "support/curl.h"
#include "support/thread.h"

namespace app::shell {

using support::json;

namespace {

// The order counts: read_manifest uses the index both for the elements of an array manifest and
// for its list of target fields, so all three must be changed together.
constexpr std::array<const char *, 4> manifest_keys{"latest", "minSupported", "url", "notes"};
// An update manifest is a few hundred bytes; a body past this size is not one.
constexpr size_t max_manifest_bytes = 1 << 20;

// Null means "not given", and since a default json value is null, a member the manifest lacks
// takes the same path. A value of another type is an error that names the key.
std::expected<std::optional<std::string>, std::string> optional_string_member(const json & value, const char * key) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        return std::unexpected("invalid type: " + support::describe_json(value) + ", expected a string for `" + key +
                               "`");
    }
    return value.get<std::string>();
}

// The manifest's four members, from the value the reader made; `members` receives their copies.
std::expected<UpdateManifest, std::string> read_manifest(const support::parsed_json & parsed,
                                                         std::array<json, 4> &        members) {
    const json & value = parsed.value;
    // Two shapes are read: an object with named members, or an array of exactly four values in key
    // order, so ["1.2.0", null, null, null] sets just the latest version.
    if (value.is_object()) {
        for (size_t i = 0; i < manifest_keys.size(); ++i) {
            // The lookup below yields one value per key, so a repetition shows only in the
            // parser's list. Just the four known keys are checked; a repeated unknown key is
            // ignored like any unknown key.
            if (std::ranges::find(parsed.repeated_keys, manifest_keys[i]) != parsed.repeated_keys.end()) {
                return std::unexpected(std::string("duplicate field `") + manifest_keys[i] + "`");
            }
            if (const auto it = value.find(manifest_keys[i]); it != value.end()) {
                members[i] = *it;
            }
        }
    } else if (value.is_array()) {
        if (value.size() != 4) {
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected struct UpdateManifest with 4 elements");
        }
        for (size_t i = 0; i < 4; ++i) {
            members[i] = value[i];
        }
    } else {
        return std::unexpected("invalid type: " + support::describe_json(value) + ", expected struct UpdateManifest");
    }
    UpdateManifest               manifest;
    // Same order as manifest_keys, so index i pairs a member's value, its name in errors and the
    // field it fills.
    std::optional<std::string> * fields[] = {&manifest.latest, &manifest.min_supported, &manifest.url, &manifest.notes};
    for (size_t i = 0; i < 4; ++i) {
        auto member = optional_string_member(members[i], manifest_keys[i]);
        if (!member) {
            return std::unexpected(member.error());
        }
        *fields[i] = std::move(*member);
    }
    return manifest;
}

}  // namespace

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body) {
    auto parsed = support::parse_json(body);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    // Lives here and not in read_manifest, so that the copies can be released below whichever way
    // that function returns.
    std::array<json, 4> members;
    // The result is held, not returned at once, because the values must be released after a failed
    // read too.
    auto                manifest = read_manifest(*parsed, members);
    // Destroying a value with members allocates, where running short of memory could not be reported.
    support::release_json(parsed->value);
    for (json & member : members) {
        support::release_json(member);
    }
    return manifest;
}

// Reads decimal digits with at most one leading plus: "+7" gives 7, while "", "+", "++7", "-1" and
// "1a" give nothing.
static std::optional<std::uint64_t> parse_piece(std::string_view piece) {
    if (piece.starts_with('+')) {
        piece.remove_prefix(1);
    }
    if (piece.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap silently. The largest value
        // is 18446744073709551615: with 1844674407370955161 read so far, a next digit of 5 still
        // passes and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<version_triple> parse_version(std::string_view text) {
    text = support::trim_white_space(text);
    std::array<std::uint64_t, 3> parts{};
    size_t                       count = 0;
    for (;;) {
        const size_t dot = text.find('.');
        if (count == parts.size()) {
            return std::nullopt;
        }
        const auto piece = parse_piece(text.substr(0, dot));
        if (!piece) {
            return std::nullopt;
        }
        parts[count++] = *piece;
        // Without a further dot, substr has taken all the remaining text, so this was the last
        // piece.
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    if (count != parts.size()) {
        return std::nullopt;
    }
    return version_triple{parts[0], parts[1], parts[2]};
}

// A version that is missing or unreadable on either side counts as not newer, so a malformed
// manifest never announces an update. The pieces are compared as numbers, where 10 is above 9, and
// equal versions are not newer.
static bool is_newer(const std::optional<std::string> & candidate, const std::optional<version_triple> & running) {
    if (!candidate || !running) {
        return false;
    }
    const auto version = parse_version(*candidate);
    return version && *version > *running;
}

UpdateCheckResult evaluate_update(const UpdateManifest & manifest, std::string_view running_version) {
    const auto running = parse_version(running_version);
    // The two flags are worked out independently. Running 1.0.0 against latest 1.2.0 and minimum
    // 1.1.0 sets both; a minimum of 1.0.0 leaves just the first; a manifest with a minimum alone
    // can require an update without offering a latest version.
    return UpdateCheckResult{manifest.latest, manifest.url, manifest.notes, is_newer(manifest.latest, running),
                             is_newer(manifest.min_supported, running)};
}

std::string update_check_result_json(const UpdateCheckResult & result) {
    return support::object_writer()
        .optional_string("latest", result.latest)
        .optional_string("url", result.url)
        .optional_string("notes", result.notes)
        .boolean("updateAvailable", result.update_available)
        .boolean("updateRequired", result.update_required)
        .finish();
}

bool is_openable_update_url(std::string_view url) {
    return url.size() >= 8 && url.substr(0, 8) == "https://";
}

namespace {

struct curlu_deleter {
    void operator()(CURLU * handle) const noexcept { curl_url_cleanup(handle); }
};

// Strings returned by curl_url_get belong to the caller and must go back through curl_free, not
// delete.
struct curl_text_deleter {
    void operator()(char * text) const noexcept { curl_free(text); }
};

// State shared by check_for_update and the write callback. A status of 0 means it has not been
// asked for yet or no response has come; the two flags record why the callback ended a transfer.
struct manifest_fetch {
    CURL *                  client         = nullptr;
    long                    status         = 0;
    bool                    status_refused = false;
    bool                    too_large      = false;
    std::string             body;
    support::held_exception escaped;  // out of memory in a callback, thrown again once libcurl has returned
};

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// Called by libcurl for each piece of the body. Returning fewer bytes than were passed makes
// libcurl abort with a write error, so a flag is set before each deliberate 0. No exception may
// pass through libcurl's C frames, hence noexcept and the holder around the body.
extern "C" size_t on_manifest_piece(char * data, size_t one, size_t count, void * user) noexcept {
    auto & fetch = *static_cast<manifest_fetch *>(user);
    return fetch.escaped.run(size_t{0}, [&]() -> size_t {
        // The status is known once body bytes arrive, so it is fetched with the first piece and
        // reused for later ones.
        if (fetch.status == 0) {
            curl_easy_getinfo(fetch.client, CURLINFO_RESPONSE_CODE, &fetch.status);
            if (!is_success(fetch.status)) {
                fetch.status_refused = true;  // the body of a failed check is not read
                return 0;
            }
        }
        // Checked before appending, so the body never grows past the limit: exactly 1048576 bytes
        // are accepted, one more stops the transfer.
        if (fetch.body.size() + one * count > max_manifest_bytes) {
            fetch.too_large = true;
            return 0;
        }
        fetch.body.append(data, one * count);
        return one * count;
    });
}

// Where a check goes: the whole address and the host it names, as the error texts name it.
struct manifest_request {
    std::string address;
    std::string host;
};

// The request's address: api_base + "/api/updates/zorvik?platform=linux", checked by libcurl's URL parser. The base
// is joined as it is; an address without a scheme and host cannot be requested, and its error names the base.
std::expected<manifest_request, std::string> manifest_address(std::string_view api_base) {
    const std::string                     address = std::string(api_base) + "/api/updates/zorvik";
    std::unique_ptr<CURLU, curlu_deleter> url(curl_url());
    if (!url) {
        return std::unexpected(std::string("out of memory"));
    }
    char *    host     = nullptr;
    CURLUcode url_code = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0);
    // Each step runs only if the one before succeeded, so url_code keeps the first failure for the
    // messages below. The pointers start as null, so their owners hold nothing for a skipped step.
    if (url_code == CURLUE_OK) {
        url_code = curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
    }
    const std::unique_ptr<char, curl_text_deleter> owned_host(host);
    if (url_code == CURLUE_OK) {
        // The append flag adds the pair to the address's query, and with it the encoding leaves
        // the first "=" alone, so the text arrives as platform=linux.
        url_code = curl_url_set(url.get(), CURLUPART_QUERY, "platform=linux", CURLU_APPENDQUERY | CURLU_URLENCODE);
    }
    char * whole = nullptr;
    if (url_code == CURLUE_OK) {
        url_code = curl_url_get(url.get(), CURLUPART_URL, &whole, 0);
    }
    const std::unique_ptr<char, curl_text_deleter> owned(whole);
    if (url_code == CURLUE_OUT_OF_MEMORY) {
        return std::unexpected(std::string("out of memory"));
    }
    if (url_code != CURLUE_OK) {
        return std::unexpected("could not reach " + support::json_quote(api_base) +
                               ": builder error: " + curl_url_strerror(url_code));
    }
    // Both pointers are set here because all the steps succeeded, and they are copied into strings
    // before their owners free them.
    return manifest_request{whole, host};
}

}  // namespace

std::expected<UpdateCheckResult, std::string> check_for_update(std::string_view api_base,
                                                               std::string_view running_version) {
    // libcurl words some failures for want of memory as what they broke ("Could not resolve host: ..." when it had
    // no memory for the address): any of its allocations refused while the check ran makes memory the cause.
    const std::uint64_t refused_before = support::curl_allocations_refused();
    const auto          memory_ran_out = [&] { return support::curl_allocations_refused() != refused_before; };
    support::curl_ptr   client         = support::new_curl_handle(support::redirects::follow);
    if (!client) {
        return std::unexpected(std::string(memory_ran_out() ? "out of memory" : "could not start the network library"));
    }
    const auto request = manifest_address(api_base);
    if (!request) {
        return std::unexpected(request.error());
    }
    // Refers into request, which lives until the function returns.
    const std::string & host = request->host;

    manifest_fetch fetch;
    fetch.client                       = client.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    // The address is given as text, whose copy is made here and checked: one that libcurl makes from a URL handle
    // inside the transfer fails as "No URL set" when memory runs short.
    if (curl_easy_setopt(client.get(), CURLOPT_URL, request->address.c_str()) != CURLE_OK ||
        curl_easy_setopt(client.get(), CURLOPT_ERRORBUFFER, error_buffer) != CURLE_OK ||
        curl_easy_setopt(client.get(), CURLOPT_WRITEFUNCTION, &on_manifest_piece) != CURLE_OK ||
        curl_easy_setopt(client.get(), CURLOPT_WRITEDATA, &fetch) != CURLE_OK) {
        return std::unexpected(std::string("out of memory"));
    }
    const CURLcode code = curl_easy_perform(client.get());
    // Must come before the code is judged: an exception held by the callback also ended the
    // transfer, and would otherwise be reported as a bad response.
    fetch.escaped.rethrow_if_any();
    if (code == CURLE_OUT_OF_MEMORY) {
        return std::unexpected(std::string("out of memory"));
    }
    // The callback does not run for an empty body, so the status is fetched here. It stays 0 when
    // no response arrived.
    if (fetch.status == 0) {
        curl_easy_getinfo(client.get(), CURLINFO_RESPONSE_CODE, &fetch.status);
    }
    // The buffer starts empty, so a first byte of zero means libcurl left no detailed message and
    // its general text for the code is used.
    std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (memory_ran_out()) {
        cause = "out of memory";
    }
    // The callback's own stops also arrive as transfer errors, but their reason is in the flags,
    // so they are left to the checks below.
    if (code != CURLE_OK && !fetch.status_refused && !fetch.too_large) {
        // After too many redirects the status is that of the last redirect, which would read as a
        // failed check; the message says instead that the host could not be reached.
        if (fetch.status == 0 || code == CURLE_TOO_MANY_REDIRECTS) {
            return std::unexpected("could not reach " + host + ": " + cause);
        }
        // A good status with a broken transfer means the body was cut short or damaged. With any
        // other status the code falls through, and the status becomes the message.
        if (is_success(fetch.status)) {
            return std::unexpected("unexpected response from " + host + ": " + cause);
        }
    }
    if (!is_success(fetch.status)) {
        return std::unexpected("update check failed (" + http_status_text(fetch.status) + ")");
    }
    // The callback sets this flag only after seeing a successful status, so it cannot hide a
    // refusal by the server.
    if (fetch.too_large) {
        return std::unexpected("unexpected response from " + host + ": the body is larger than a manifest");
    }
    auto manifest = parse_update_manifest(fetch.body);
    if (!manifest) {
        return std::unexpected("unexpected response from " + host +
                               ": error decoding response body: " + manifest.error());
    }
    return evaluate_update(*manifest, running_version);
}

}  // namespace app::shell
