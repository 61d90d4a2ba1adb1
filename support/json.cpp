// The strict JSON reader that reports repeated keys, the compact and pretty text forms, the string quoter, and the
// writer for records whose members keep a fixed order.
#include "support/json.h"

#include "support/json_skimmer.h"

#include <algorithm>  // std::count
#include <set>        // std::set

namespace support {

bool json_nesting_within(std::string_view text, int limit) {
    return limit >= 0 && json_nesting_exceeded_at(text, static_cast<std::size_t>(limit)) == std::string_view::npos;
}

namespace {

// The reader's texts start with an internal tag and name the grammar rule it was in ("[json.exception.parse_error.101]
// parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'x'"): keep what
// was wrong and where, "invalid literal at line 1, column 2". The bytes last read are left out: they are the input's
// own and need not be text.
std::string plain_reader_error(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const size_t tag_end = what.find("] "); tag_end != std::string_view::npos) {
            what.remove_prefix(tag_end + 2);
        }
    }
    std::string_view place;
    if (what.starts_with("parse error")) {
        const size_t colon = what.find(": ");
        if (colon != std::string_view::npos) {
            place = what.substr(11, colon - 11);  // " at line 1, column 2", " at byte 3" or nothing
            what.remove_prefix(colon + 2);
        }
    }
    if (what.starts_with("syntax error while parsing ")) {
        if (const size_t dash = what.find(" - "); dash != std::string_view::npos) {
            what.remove_prefix(dash + 3);
        }
    }
    // Newer readers (3.11.3, Debian 13) say this of an empty input where older ones (3.11.2, Debian 12) name what
    // they expected; one text on both.
    if (what.starts_with("attempting to parse an empty input")) {
        what = "unexpected end of input; expected '[', '{', or a literal";
    }
    std::string cause(what);
    if (const size_t last_read = what.find("; last read: '"); last_read != std::string_view::npos) {
        cause = what.substr(0, last_read);
        // What the reader expected may follow the quoted bytes: "...; last read: '{} x'; expected end of input".
        if (const size_t expected = what.rfind("'; expected ");
            expected != std::string_view::npos && expected > last_read) {
            cause += what.substr(expected + 1);
        }
    }
    return cause + std::string(place);
}

// "line L, column C" of the byte at offset, counted in lines and bytes as the reader's own errors are.
std::string place_of(std::string_view text, size_t offset) {
    const std::string_view before    = text.substr(0, offset);
    const size_t           line_from = before.rfind('\n') + 1;  // 0 on the first line
    const auto             line      = 1 + std::count(before.begin(), before.end(), '\n');
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_from + 1);
}

// Why text may not be parsed before the reader looks at it, if it may not: a byte-order mark, a NUL byte, or
// nesting deeper than the bound. Said as the reader says its faults, with the place.
std::optional<std::string> refusal_before_parsing(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return "byte-order mark before the value at line 1, column 1";
    }
    // The library takes a NUL byte for the end of its input and would accept "{}\0anything"; JSON has no place
    // for a raw NUL (inside a string it must be escaped), so the text is refused where the byte is.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return "NUL byte at " + place_of(text, nul);
    }
    const size_t too_deep = json_nesting_exceeded_at(text, max_json_nesting);
    if (too_deep == std::string_view::npos) {
        return std::nullopt;
    }
    return "arrays and objects nested deeper than " + std::to_string(max_json_nesting) + " levels at " +
           place_of(text, too_deep);
}

}  // namespace

std::expected<parsed_json, std::string> parse_json(std::string_view text) {
    if (auto refusal = refusal_before_parsing(text)) {
        return std::unexpected(std::move(*refusal));
    }
    parsed_json                   out;
    bool                          top_is_object = false;
    std::set<std::string>         seen_top;
    std::string                   member;                    // the top-level key whose value is being read
    bool                          member_is_object = false;  // that value is an object
    std::set<std::string>         seen_member;
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json & parsed) {
        if (event == json::parse_event_t::object_start && depth == 0) {
            top_is_object = true;
        } else if (event == json::parse_event_t::object_start && depth == 1 && top_is_object) {
            member_is_object = true;
            seen_member.clear();
        } else if (event == json::parse_event_t::key && top_is_object && parsed.is_string()) {
            const auto & key = parsed.get_ref<const std::string &>();
            if (depth == 1) {
                member           = key;
                member_is_object = false;
                if (!seen_top.insert(key).second) {
                    out.repeated_keys.push_back(key);
                }
            } else if (depth == 2 && member_is_object && !seen_member.insert(key).second) {
                out.repeated_member_keys.emplace_back(member, key);
            }
        }
        return true;
    };
    try {
        out.value = json::parse(text.begin(), text.end(), watch, true, false);
    } catch (const json::exception & e) {
        return std::unexpected(plain_reader_error(e.what()));
    }
    return out;
}

json parse_json_or_discarded(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return json(json::value_t::discarded);
    }
    return json::parse(text, nullptr, false);
}

void release_json(json & value) noexcept {
    if (!value.is_array() && !value.is_object()) {
        return;
    }
    for (json & member : value) {
        release_json(member);
    }
    value.clear();  // destroys members that are scalars or empty: nothing is allocated
}

std::expected<ordered_json, std::string> parse_json_in_order(std::string_view text) {
    if (auto refusal = refusal_before_parsing(text)) {
        return std::unexpected(std::move(*refusal));
    }
    try {
        return ordered_json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const ordered_json::exception & e) {
        return std::unexpected(plain_reader_error(e.what()));
    }
}

std::string compact_json(const json & value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string pretty_json(const json & value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string pretty_json(const ordered_json & value) {
    return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string describe_json(const json & value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::string: return "string " + compact_json(value);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + compact_json(value) + "`";
    case json::value_t::number_float: return "floating point `" + compact_json(value) + "`";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    case json::value_t::binary:
    case json::value_t::discarded: break;
    }
    return "value";
}

object_writer::object_writer(layout form) : form_(form), text_("{") {}

object_writer & object_writer::raw(std::string_view key, std::string_view json_text) {
    if (!empty_) {
        text_.push_back(',');
    }
    text_.append(form_ == layout::pretty ? "\n  \"" : "\"");
    text_.append(key);
    text_.append(form_ == layout::pretty ? "\": " : "\":");
    text_.append(json_text);
    empty_ = false;
    return *this;
}

object_writer & object_writer::u64(std::string_view key, std::uint64_t value) {
    return raw(key, std::to_string(value));
}

object_writer & object_writer::boolean(std::string_view key, bool value) {
    return raw(key, value ? "true" : "false");
}

object_writer & object_writer::optional_boolean(std::string_view key, const std::optional<bool> & value) {
    return value ? boolean(key, *value) : raw(key, "null");
}

object_writer & object_writer::string(std::string_view key, std::string_view value) {
    return raw(key, json_quote(value));
}

object_writer & object_writer::optional_string(std::string_view key, const std::optional<std::string> & value) {
    return value ? string(key, *value) : raw(key, "null");
}

std::string object_writer::finish() {
    if (form_ == layout::pretty && !empty_) {
        text_.push_back('\n');
    }
    text_.push_back('}');
    return std::move(text_);
}

}  // namespace support
