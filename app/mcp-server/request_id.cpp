#include "app/mcp-server/request_id.h"

namespace mcp {

namespace {

using json = nlohmann::json;
using support::json_byte;

// A key that reads "id" is at most 14 bytes as written ("\u0069\u0064" in its quotes); longer ones are not kept.
constexpr std::size_t max_key_bytes = 16;

// The UTF-8 byte-order mark, which the JSON library skips at the start of its input.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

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

void request_id_scanner::keep(char c, std::size_t limit) {
    if (!keep_) {
        return;
    }
    if (token_.size() >= limit) {
        keep_ = false;
        token_.clear();
        return;
    }
    token_.push_back(c);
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
    for (std::size_t k = 0; k < bytes.size() && at_ != place::broken; ++k) {
        const char      c    = bytes[k];
        const json_byte kind = skim_.step(c);
        switch (at_) {
        case place::line_start:
            if (c == byte_order_mark[0]) {
                at_        = place::in_mark;
                mark_seen_ = 1;
                break;
            }
            at_ = place::before_object;
            [[fallthrough]];
        case place::before_object:
            if (c == '{') {
                at_ = place::key_or_close;
            } else if (!is_space(c)) {
                at_ = place::broken;
            }
            break;
        case place::in_mark:
            if (c != byte_order_mark[mark_seen_]) {
                at_ = place::broken;
            } else if (++mark_seen_ == byte_order_mark.size()) {
                at_ = place::before_object;
            }
            break;
        case place::key_or_close:
            if (c == '}') {
                at_ = place::after_object;
                break;
            }
            [[fallthrough]];
        case place::key:
            if (kind == json_byte::string_open) {
                at_   = place::in_key;
                keep_ = true;
                token_.assign(1, c);
            } else if (!is_space(c)) {
                at_ = place::broken;
            }
            break;
        case place::in_key:
        case place::in_string:
            keep(c, at_ == place::in_key ? max_key_bytes : max_request_id_bytes);
            if (kind != json_byte::string_close) {
                break;
            }
            if (at_ == place::in_string) {
                end_value();
                break;
            }
            // Escapes are read by the JSON library: "\u0069d" is "id" too. The key is compared as a string: the
            // library's comparison with a C string makes a value of it in a noexcept operator, where running out of
            // memory would end the process.
            if (keep_) {
                const json key = json::parse(token_, nullptr, false);
                key_is_id_     = key.is_string() && key.get_ref<const std::string &>() == "id";
            } else {
                key_is_id_ = false;
            }
            keep_ = false;
            token_.clear();
            at_ = place::colon;
            break;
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
            if (kind == json_byte::string_open) {
                at_ = place::in_string;
            } else if (kind == json_byte::bracket_open) {
                at_ = place::in_nested;
            } else if (is_scalar_byte(c)) {
                at_ = place::in_scalar;
            } else {
                at_ = place::broken;
            }
            break;
        case place::in_nested:
            // The value ends where the skimmer is back inside the top-level object alone.
            if (kind == json_byte::bracket_close && skim_.depth() == 1) {
                end_value();
            }
            break;
        case place::in_scalar:
            if (is_scalar_byte(c)) {
                keep(c, max_request_id_bytes);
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
