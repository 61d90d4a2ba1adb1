#include "app/shell/os_error.h"

#include <cstring>  // strerror_r

namespace app {

std::string os_error_message(int errnum) {
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(errnum, buffer, sizeof buffer);
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
        text.pop_back();
    }
    return text + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_message(const std::error_code& ec) {
    return os_error_message(ec.value());
}

// Decodes one UTF-8 sequence at text[pos]; returns its length, or 0 when the bytes there are not valid UTF-8.
static size_t decode_utf8(std::string_view text, size_t pos, char32_t& out) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (pos + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    out = cp;
    return length;
}

static bool is_white_space(char32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    // Leading side: walk forward over whole white-space characters.
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const size_t length = decode_utf8(text, begin, cp);
        if (length == 0 || !is_white_space(cp)) {
            break;
        }
        begin += length;
    }
    // Trailing side: find the start of the last character, test it, repeat.
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
            --start;
        }
        char32_t cp = 0;
        const size_t length = decode_utf8(text, start, cp);
        if (length != end - start || !is_white_space(cp)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace app
