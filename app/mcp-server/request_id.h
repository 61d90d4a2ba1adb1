// Reads a request's id from the top level of a JSON-RPC line without building the rest of it. A line refused for
// its nesting or its length is still answered under its own id: a client drops an answer it cannot match to a
// request and waits for its own timeout instead.
//
// The line may arrive in pieces (a line too long to keep is scanned as it streams past) and the scanner keeps only
// a few counters and the id's own bytes, whatever the line holds. Strings and brackets are followed by
// support::json_skimmer; the scanner reads the top-level object's own structure.
//
//     mcp::request_id_scanner scanner;
//     scanner.feed(R"({"jsonrpc":"2.0","method":"ping","par)");
//     scanner.feed(R"(ams":{"a":[[[1]]]},"id":7})");
//     nlohmann::json id = scanner.id();  // 7
#pragma once

#include "support/json_skimmer.h"

#include <nlohmann/json.hpp>

#include <cstddef>      // std::size_t
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace mcp {

// The longest id, in bytes as written, that the scanner keeps; a longer one reads as none.
inline constexpr std::size_t max_request_id_bytes = 1024;

// JSON-RPC ids are strings or integers; MCP forbids null.
[[nodiscard]] bool is_valid_request_id(const nlohmann::json & id);

class request_id_scanner {
public:
    // Scans the next bytes of the line (without its line end).
    void feed(std::string_view bytes);

    // The id of the line fed so far, when it is one JSON object whose top-level member "id" is a string or an integer,
    // as JSON-RPC and MCP allow; of repeated "id" members the last counts, and a UTF-8 byte-order mark before
    // everything else is skipped, as when the line is parsed whole. Null otherwise: no such member, another kind of
    // value, an id longer than max_request_id_bytes, or a line that is not one object (text after it, an unfinished
    // string, brackets that do not close, a member without its colon...). Inside nested values only strings and
    // brackets are followed, so the scan cannot tell every broken line from a good one.
    [[nodiscard]] nlohmann::json id() const;

private:
    enum class place {
        line_start,      // nothing taken yet: a byte-order mark may come
        in_mark,         // inside the byte-order mark
        before_object,   // leading white space, then '{'
        key_or_close,    // just inside the object: a key or '}'
        key,             // after a comma: a key
        in_key,          // inside a key's quotes
        colon,           // after a key
        value,           // after the colon
        in_string,       // inside a string value's quotes
        in_scalar,       // a number or true, false, null
        in_nested,       // inside an array or object value
        comma_or_close,  // after a value
        after_object,    // trailing white space
        broken,          // not one JSON object: no id can be trusted
    };

    // Adds c to token_ while it stays within limit; beyond it the token is no longer kept.
    void keep(char c, std::size_t limit);
    // A value of the top-level object has ended (its bytes, when it may be the id, are in token_).
    void end_value();

    place                 at_ = place::line_start;
    support::json_skimmer skim_;               // strings and brackets: the top-level object is depth 1
    std::size_t           mark_seen_ = 0;      // bytes of the byte-order mark taken so far
    bool                  keep_      = false;  // the current key or value's bytes are being kept in token_
    bool                  key_is_id_ = false;  // the key of the current member reads "id"
    std::string           token_;              // the current key, or the value of an "id" member, as written
    nlohmann::json        id_;                 // the last "id" member's value when it is a valid id, else null
};

}  // namespace mcp
