#include "app/mcp-server/request_id.h"

namespace mcp {

namespace {

using json = nlohmann::json;

// A key that reads "id" is at most 14 bytes as written ("\u0069\u0064" in its quotes); longer ones are not kept.
constexpr std::size_t max_key_bytes = 16;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The bytes a number or true, false and null are written with.
bool is_scalar_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
}

}  // namespace

bool is_valid_request_id(const json & id) {
    return id.is_string() || id.is_number_integer();
}

std::size_t request_id_scanner::string_end(std::string_view bytes, std::size_t from) {
    for (std::size_t k = from; k < bytes.size(); ++k) {
        if (escaped_) {
            escaped_ = false;
        } else if (bytes[k] == '\\') {
            escaped_ = true;
        } else if (bytes[k] == '"') {
            return k;
        }
    }
    return std::string_view::npos;
}

std::size_t request_id_scanner::nested_end(std::string_view bytes, std::size_t from) {
    for (std::size_t k = from; k < bytes.size(); ++k) {
        const char c = bytes[k];
        if (nested_str_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                nested_str_ = false;
            }
        } else if (c == '"') {
            nested_str_ = true;
        } else if (c == '[' || c == '{') {
            ++depth_;
        } else if ((c == ']' || c == '}') && --depth_ == 0) {
            return k;
        }
    }
    return std::string_view::npos;
}

void request_id_scanner::keep(std::string_view bytes, std::size_t limit) {
    if (!keep_) {
        return;
    }
    if (token_.size() + bytes.size() > limit) {
        keep_ = false;
        token_.clear();
        return;
    }
    token_.append(bytes);
}

void request_id_scanner::end_value() {
    if (key_is_id_) {
        const json value = keep_ ? json::parse(token_, nullptr, false) : json();
        id_              = is_valid_request_id(value) ? value : json();
    }
    keep_ = false;
    token_.clear();
    at_ = place::comma_or_close;
}

void request_id_scanner::feed(std::string_view bytes) {
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const char c = bytes[k];
        switch (at_) {
        case place::before_object:
            if (c == '{') {
                at_ = place::key_or_close;
            } else if (!is_space(c)) {
                at_ = place::broken;
            }
            break;
        case place::key_or_close:
            if (c == '}') {
                at_ = place::after_object;
                break;
            }
            [[fallthrough]];
        case place::key:
            if (c == '"') {
                at_   = place::in_key;
                keep_ = true;
                token_.assign(1, c);
            } else if (!is_space(c)) {
                at_ = place::broken;
            }
            break;
        case place::in_key:
        case place::in_string: {
            const std::size_t end  = string_end(bytes, k);
            const std::size_t stop = end == std::string_view::npos ? bytes.size() : end + 1;
            keep(bytes.substr(k, stop - k), at_ == place::in_key ? max_key_bytes : max_request_id_bytes);
            k = stop - 1;
            if (end == std::string_view::npos) {
                break;
            }
            if (at_ == place::in_string) {
                end_value();
                break;
            }
            // Escapes are read by the JSON library: "\u0069d" is "id" too.
            key_is_id_ = keep_ && json::parse(token_, nullptr, false) == "id";
            keep_      = false;
            token_.clear();
            at_ = place::colon;
            break;
        }
        case place::colon:
            if (c == ':') {
                at_ = place::value;
            } else if (!is_space(c)) {
                at_ = place::broken;
            }
            break;
        case place::value:
            if (is_space(c)) {
                break;
            }
            // Only an "id" member's value is kept, and only when it can be one: a string or a number.
            keep_ = key_is_id_ && (c == '"' || is_scalar_byte(c));
            token_.assign(keep_ ? 1 : 0, c);
            if (c == '"') {
                at_ = place::in_string;
            } else if (c == '[' || c == '{') {
                at_         = place::in_nested;
                depth_      = 1;
                nested_str_ = false;
            } else if (is_scalar_byte(c)) {
                at_ = place::in_scalar;
            } else {
                at_ = place::broken;
            }
            break;
        case place::in_nested: {
            const std::size_t end = nested_end(bytes, k);
            if (end == std::string_view::npos) {
                k = bytes.size() - 1;
                break;
            }
            k = end;
            end_value();
            break;
        }
        case place::in_scalar:
            if (is_scalar_byte(c)) {
                keep(std::string_view(&c, 1), max_request_id_bytes);
                break;
            }
            end_value();
            // The byte after a scalar belongs to what follows it.
            [[fallthrough]];
        case place::comma_or_close:
            if (c == ',') {
                at_ = place::key;
            } else if (c == '}') {
                at_ = place::after_object;
            } else if (!is_space(c)) {
                at_ = place::broken;
            }
            break;
        case place::after_object:
            if (!is_space(c)) {
                at_ = place::broken;
            }
            break;
        case place::broken: return;
        }
    }
}

json request_id_scanner::id() const {
    return at_ == place::after_object ? id_ : json();
}

}  // namespace mcp
