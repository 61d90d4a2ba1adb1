// UTF-8 checks, repairs and cuts at character boundaries, Unicode white-space trimming, replacing, hexadecimal.
#include "support/text.h"

#include <cstdint>

namespace support {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
static std::size_t valid_sequence_length(std::string_view text) noexcept {
    // The cast keeps bytes from 0x80 up positive where char is signed, which the range checks
    // need. byte(0) is read unchecked, so callers must pass non-empty text.
    const auto          byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0   = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t   n  = 0;
    // lo and hi bound the second byte alone, the only one whose range depends on the lead byte;
    // later bytes are held to 80..BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, so they fall through to the final 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n  = 3;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n  = 4;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut short by the end of the text is refused before
    // byte(1) is read.
    if (text.size() < n || byte(1) < lo || byte(1) > hi) {
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return n;
}

bool is_valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t n = valid_sequence_length(text);
        if (n == 0) {
            return false;
        }
        text.remove_prefix(n);
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = valid_sequence_length(text);
        if (n == 0) {
            // U+FFFD in UTF-8. Skipping one byte at a time gives one mark per bad byte: E2 82
            // followed by "a" becomes two marks and then "a".
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
            continue;
        }
        out.append(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) {
        return text;
    }
    // text is longer than max_bytes here, so text[end], the first byte left out, exists. With 61
    // E2 82 AC and a limit of 3, end steps back from AC over 82 to E2 at 1, leaving "a".
    std::size_t end = max_bytes;
    // A continuation byte (10xxxxxx) is never where a character starts.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

static bool is_white_space(std::uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// n must be the non-zero length valid_sequence_length gave at pos; nothing is checked again. E3 80
// 80 decodes to 0x3000.
static std::uint32_t decode_at(std::string_view text, std::size_t pos, std::size_t n) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[pos + i])); };
    switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t n = valid_sequence_length(text);
        if (n == 0 || !is_white_space(decode_at(text, 0, n))) {
            break;
        }
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes to where the last character should start.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::size_t n = valid_sequence_length(text.substr(start));
        // The sequence must reach the very end. For a space followed by a stray 80, start lands on
        // the space and n is 1 while two bytes remain, so trimming stops.
        if (n != text.size() - start || !is_white_space(decode_at(text, start, n))) {
            break;
        }
        text.remove_suffix(n);
    }
    return text;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty string is found at every position without moving pos, so the loop below would never
    // end.
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) {
            break;
        }
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Resuming after the match in the source leaves inserted text unscanned: "a" to "aa" turns
        // "aa" into "aaaa".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string to_hex(const unsigned char * bytes, std::size_t n_bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string           out;
    out.reserve(n_bytes * 2);
    for (std::size_t i = 0; i < n_bytes; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace support
