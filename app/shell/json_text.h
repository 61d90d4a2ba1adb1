// JSON reading and writing as the shell needs it, on top of nlohmann::json.
//
// Objects of nlohmann::json keep their members in ascending byte order of the keys, which is the order in which
// the shell writes every generic JSON value (Claude Desktop's configuration, the MCP snippet).
//
//     auto parsed = app::parse_json(text);
//     if (!parsed) { ... parsed.error() describes the syntax error ... }
//     if (!parsed->repeated_keys.empty()) { ... a top-level key occurred twice ... }
#pragma once

#include <expected>     // std::expected
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

#include <nlohmann/json.hpp>

namespace app {

using json = nlohmann::json;

struct parsed_json {
    json value;
    // Keys of the top-level object that occurred more than once (the last occurrence is in value).
    std::vector<std::string> repeated_keys;
    // Keys repeated inside an object that is a member of the top-level object: (member key, repeated key).
    std::vector<std::pair<std::string, std::string>> repeated_member_keys;
};

// Parses text as exactly one JSON value (RFC 8259): white space may surround it, nothing else may. A UTF-8
// byte-order mark is not white space and fails. Fails with the reader's description of the first fault.
[[nodiscard]] std::expected<parsed_json, std::string> parse_json(std::string_view text);

// The value as compact JSON text (no white space); bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string compact_json(const json& value);

// The value in the pretty layout: two spaces per level, LF line ends, "key": value, empty containers as {} and
// [], no line break after the last brace.
[[nodiscard]] std::string pretty_json(const json& value);

// A JSON string literal for text: quotation mark and backslash escaped, control characters as \b \t \n \f \r or
// \u00XX, everything else as UTF-8, the solidus unescaped.
[[nodiscard]] std::string json_quote(std::string_view text);

// A short description of a JSON value for type-mismatch messages: `string "0.5"`, `floating point 0.5`,
// `integer -1`, `boolean true`, `null`, `map`, `sequence`.
[[nodiscard]] std::string describe_json(const json& value);

}  // namespace app
