// Text helpers every layer uses: UTF-8 checks and cuts, Unicode trimming, replacing, hexadecimal.
#pragma once

#include <cstddef>      // std::size_t
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace support {

// True when text is well-formed UTF-8 from end to end (no overlong forms, no surrogates, nothing past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;
// A copy in which every byte sequence that is not UTF-8 becomes U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends at a character boundary.
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;
// Removes characters with the Unicode White_Space property at both ends of UTF-8 text. Bytes that are not valid
// UTF-8 are never white space, so they stop the trimming.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
// Replaces every non-overlapping occurrence of `from`, scanning left to right; an empty `from` changes nothing.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// Lower-case hexadecimal digits, two per byte, in byte order.
[[nodiscard]] std::string to_hex(const unsigned char * bytes, std::size_t n_bytes);

}  // namespace support
