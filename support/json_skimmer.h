// Follows JSON text byte by byte without reading its values: which bytes lie inside strings (escapes included) and
// how many arrays and objects are open. Every scan of raw JSON text in the program that needs to know where a
// string, an array or an object ends goes through it: the nesting check before the JSON library reads outside
// text, the MCP server's id reader, and the member edits of a user's file. The text may come in pieces of any
// size, down to single bytes: the skimmer keeps three counters and nothing of the text.
//
//     support::json_skimmer skim;
//     for (char c : R"({"a":"[",  "b":[1]})") {
//         if (skim.step(c) == support::json_byte::bracket_open && skim.depth() > 64) { ... too deep ... }
//     }
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <string_view>  // std::string_view

namespace support {

// What a byte is to the JSON text around it.
enum class json_byte : std::uint8_t {
    outside,        // outside strings and no bracket: white space, ':', ',', a byte of a number or a literal
    string_open,    // the quotation mark that opens a string
    string_inside,  // a byte between a string's quotation marks, backslashes and escaped bytes included
    string_close,   // the quotation mark that closes a string
    bracket_open,   // '[' or '{' outside strings
    bracket_close,  // ']' or '}' outside strings
};

class json_skimmer {
public:
    // Takes the next byte of the text and tells what it is. The text need not be valid JSON: brackets are counted
    // whatever their kind, and a closing one with none open leaves the depth at 0.
    json_byte step(char c) noexcept {
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
                return json_byte::string_close;
            }
            return json_byte::string_inside;
        }
        switch (c) {
        case '"': in_string_ = true; return json_byte::string_open;
        case '[':
        case '{': ++depth_; return json_byte::bracket_open;
        case ']':
        case '}':
            if (depth_ > 0) {
                --depth_;
            }
            return json_byte::bracket_close;
        default: return json_byte::outside;
        }
    }

    // Arrays and objects open after the bytes taken so far.
    [[nodiscard]] std::size_t depth() const noexcept { return depth_; }
    // The last byte taken lies inside a string, or opened it.
    [[nodiscard]] bool in_string() const noexcept { return in_string_; }

private:
    std::size_t depth_     = 0;
    bool        in_string_ = false;
    bool        escaped_   = false;  // the last byte inside a string was a backslash that escapes the next
};

// `at` is on the opening quotation mark of a string or the opening bracket of an array or object in text: the index
// just past its closing quotation mark or bracket, or text.size() when it does not close within text.
[[nodiscard]] std::size_t json_enclosed_end(std::string_view text, std::size_t at) noexcept;

// Where an array or object in text first lies deeper than `limit` levels: the index of the bracket that opens level
// limit + 1, or none (std::string_view::npos). Brackets inside strings do not count; the text need not be valid
// JSON.
[[nodiscard]] std::size_t json_nesting_exceeded_at(std::string_view text, std::size_t limit) noexcept;

}  // namespace support
