// The wire format between the page and the host: what the page posts, what it gets back, and the only script the
// host ever evaluates in the page (an event delivery built from a checked name and re-serialised JSON).
//
// Page -> host: the string {"t":<token>,"cmd":<name>,"args":<object>} posted to the "bridge" message handler.
// Host -> page: the string {"ok":<value>} or {"err":<text>}, which the injected invoke() turns into a resolved or
// rejected promise (rejected with the bare text).
#pragma once

#include <cstddef>      // std::size_t
#include <expected>     // std::expected
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace desktop {

// How deeply a message's arrays and objects may nest. The commands take a few levels; the JSON library's writer
// recurses once per level on the main thread's stack, so a message that could exhaust it is refused unread.
inline constexpr int max_bridge_nesting = 64;
// How long a message may be, in bytes of UTF-8. The longest calls carry a batch's list of paths; a page message of
// hundreds of megabytes would hold the main thread for as long as reading it takes, so it is refused unread (the
// injected invoke() refuses it before posting, in UTF-16 units).
inline constexpr std::size_t max_bridge_message_bytes = std::size_t{64} << 20;

struct bridge_call {
    std::string command;
    std::string args_json;  // a JSON object, "{}" when the page passed none
};

// Reads one posted message. Fails when it is longer than max_bridge_message_bytes ("bridge message too long"), when it
// is not such an object, when it nests deeper than max_bridge_nesting ("malformed bridge message"), when the token
// differs (the call did not come through the injected invoke of the page's top frame), or when args is not an object.
[[nodiscard]] std::expected<bridge_call, std::string> read_bridge_message(std::string_view text,
                                                                          std::string_view token);

// {"ok":<value>}; fails when value_json is not valid JSON.
[[nodiscard]] std::expected<std::string, std::string> reply_ok_text(std::string_view value_json);
// {"err":<text>}; text that is not valid UTF-8 has its bad bytes replaced.
[[nodiscard]] std::string reply_err_text(std::string_view error_text);

// True for non-empty names of letters, digits and ":-_/".
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// window.__ZORVIK__.__dispatch("<event>", <payload>) with both re-serialised by the JSON writer (ASCII only), so
// nothing from the caller is spliced into the script. Fails on a bad name or payload.
[[nodiscard]] std::expected<std::string, std::string> dispatch_script(std::string_view event,
                                                                      std::string_view payload_json);

// The script injected at document start into the top frame: window.__ZORVIK__ with invoke, __dispatch, listen,
// assetOrigin and automation. The token is kept in a closure, out of reach of the page's objects. __dispatch holds the
// events that arrive before the page's first listen() (at most 1000) and delivers them, in order, right after it.
// `automation` is true only under the test mode: the page then lays its model open to the window tests.
[[nodiscard]] std::string host_script(std::string_view token, bool automation);

// 32 hex digits from the system's random generator.
[[nodiscard]] std::string random_token();

}  // namespace desktop
