// JSON reading and writing for every layer, on top of nlohmann::json: a strict reader that reports repeated keys,
// the text forms of a value, one string quoter, and a writer for records whose members keep a fixed order.
//
// Objects of nlohmann::json keep their members in ascending byte order of the keys; a file of the user's that the
// program edits (Claude Desktop's configuration) is read as nlohmann::ordered_json instead, so that its members keep
// the order the user gave them.
//
//     auto parsed = support::parse_json(text);
//     if (!parsed) { ... parsed.error() describes the syntax error ... }
//     if (!parsed->repeated_keys.empty()) { ... a top-level key occurred twice ... }
#pragma once

#include <cstdint>      // std::uint64_t
#include <expected>     // std::expected
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

#include <nlohmann/json.hpp>

namespace support {

using json         = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct parsed_json {
    json value;
    // Keys of the top-level object that occurred more than once (the last occurrence is in value).
    std::vector<std::string> repeated_keys;
    // Keys repeated inside an object that is a member of the top-level object: (member key, repeated key).
    std::vector<std::pair<std::string, std::string>> repeated_member_keys;
};

// The JSON library reads, copies and writes a value by recursing once per level of nesting, so text from outside
// the program is measured before it is parsed: a few hundred kilobytes of brackets could otherwise exhaust a
// thread's stack wherever the value is copied later. parse_json and parse_json_in_order refuse text nested deeper
// than this, whoever calls them; it is far beyond any file or answer the program reads, and a value this deep
// copies and writes within the smallest stack a reading thread has (2 MiB).
inline constexpr int max_json_nesting = 512;

// True when no array or object in `text` lies deeper than `limit` levels. Brackets inside strings do not count; the
// text need not be valid JSON (the parser judges that afterwards). For readers with a tighter bound of their own
// (the protocol readers: 64).
[[nodiscard]] bool json_nesting_within(std::string_view text, int limit);

// Parses text as exactly one JSON value (RFC 8259): white space may surround it, nothing else may. A UTF-8
// byte-order mark is not white space and fails, and so do a raw NUL byte anywhere (the library alone would take it
// for the end of the text) and arrays and objects nested deeper than max_json_nesting levels (before anything is
// parsed). Fails with a plain description of the first fault and where it is:
// "invalid literal at line 1, column 1", "unexpected end of input; expected string literal at line 3, column 1",
// "arrays and objects nested deeper than 512 levels at line 1, column 513".
[[nodiscard]] std::expected<parsed_json, std::string> parse_json(std::string_view text);

// For the protocol readers, which bound the nesting themselves (json_nesting_within) and need no repeated keys: the
// one JSON value that text is, or a discarded value when it is not exactly one. A raw NUL byte anywhere makes it
// discarded, where the library alone would take it for the end of the text and read what came before.
[[nodiscard]] json parse_json_or_discarded(std::string_view text);

// As parse_json, with objects that keep their members in the order of the text. A key given twice keeps the
// place of its first occurrence and the value of its last.
[[nodiscard]] std::expected<ordered_json, std::string> parse_json_in_order(std::string_view text);

// Empties the value's arrays and objects, innermost first, so that destroying it frees memory and allocates none.
// The library's destructor moves the members of a non-empty array or object onto a stack it allocates, and a
// destructor cannot report that allocation failing: the process ends ("terminate called after throwing
// std::bad_alloc"). So can the library's braced form, { {"key", value}, ... }, which makes and destroys a
// two-element array per member. A thread that must outlive running out of memory (the MCP server's tool runner)
// builds its values member by member and releases them before they go, with json_releaser. The recursion goes as
// deep as the value nests, which the readers bound (max_json_nesting).
void release_json(json & value) noexcept;

// Releases a value when the scope ends, however it ends.
//
//     json reply = json::object();
//     const support::json_releaser releases(reply);
//     reply["objects"] = std::move(objects);   // a bad_alloc here unwinds without another allocation
class json_releaser {
public:
    explicit json_releaser(json & value) noexcept : value_(value) {}
    ~json_releaser() { release_json(value_); }
    json_releaser(const json_releaser &)             = delete;
    json_releaser & operator=(const json_releaser &) = delete;

private:
    json & value_;
};

// The value as compact JSON text (no white space); bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string compact_json(const json & value);

// The value in the pretty layout: two spaces per level, LF line ends, "key": value, empty containers as {} and
// [], no line break after the last brace.
[[nodiscard]] std::string pretty_json(const json & value);
[[nodiscard]] std::string pretty_json(const ordered_json & value);

// A JSON string literal for text: quotation mark and backslash escaped, control characters as \b \t \n \f \r or
// \u00XX, everything else as UTF-8, the solidus unescaped; bytes that are not valid UTF-8 become U+FFFD.
[[nodiscard]] std::string json_quote(std::string_view text);

// A short description of a JSON value for type-mismatch messages: `string "0.5"`, `floating point 0.5`,
// `integer -1`, `boolean true`, `null`, `map`, `sequence`.
[[nodiscard]] std::string describe_json(const json & value);

// Writes one JSON object member by member, in the order of the calls; keys are written as given (they are the
// program's own names, never user text). Compact, or in the pretty layout of pretty_json.
//
//     std::string text = support::object_writer().u64("id", 7).boolean("ok", true).finish();  // {"id":7,"ok":true}
class object_writer {
public:
    enum class layout { compact, pretty };
    explicit object_writer(layout form = layout::compact);

    // A member whose value is JSON text already.
    object_writer & raw(std::string_view key, std::string_view json_text);
    object_writer & u64(std::string_view key, std::uint64_t value);
    object_writer & boolean(std::string_view key, bool value);
    object_writer & optional_boolean(std::string_view key, const std::optional<bool> & value);
    object_writer & string(std::string_view key, std::string_view value);
    object_writer & optional_string(std::string_view key, const std::optional<std::string> & value);
    // The object's text; the writer is spent.
    [[nodiscard]] std::string finish();

private:
    layout      form_;
    bool        empty_ = true;
    std::string text_;
};

}  // namespace support
