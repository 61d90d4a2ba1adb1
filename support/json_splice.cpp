// Finding the numbers the JSON library would write back differently, and member edits in the text of a JSON object
// that has been read successfully already (the scanner relies on that and checks only what it steps on).
#include "support/json_splice.h"

#include "support/fatal.h"
#include "support/json.h"
#include "support/json_skimmer.h"

#include <cstddef>  // size_t

namespace support {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The character at `at`, or NUL past the end, so that a scan over broken text stops instead of reading beyond it.
char char_at(std::string_view text, size_t at) {
    return at < text.size() ? text[at] : '\0';
}

size_t skip_space(std::string_view text, size_t at) {
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    return at;
}

// `at` is on a value's first character; the index just past its last.
size_t value_end(std::string_view text, size_t at) {
    const char first = char_at(text, at);
    if (first == '"' || first == '{' || first == '[') {
        return json_enclosed_end(text, at);
    }
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') {
        ++at;
    }
    return at;
}

struct member_span {
    std::string key;        // decoded
    size_t      lead_at;    // just past the '{' or ',' before the member: its leading white space starts here
    size_t      key_at;     // the key's opening quotation mark
    size_t      value_at;   // the value's first character
    size_t      value_end;  // just past the value's last character
};

struct object_span {
    size_t                   open  = 0;  // the '{'
    size_t                   close = 0;  // the '}'
    std::vector<member_span> members;
};

[[noreturn]] void not_an_object() {
    fatal("JSON splice: the text is not the object it was read as");
}

std::string decode_key(std::string_view literal) {
    const auto key = parse_json_in_order(literal);
    if (!key || !key->is_string()) {
        not_an_object();
    }
    return key->get<std::string>();
}

object_span read_object(std::string_view text, size_t at) {
    if (char_at(text, at) != '{') {
        not_an_object();
    }
    object_span object;
    object.open = at;
    for (size_t lead = at + 1;;) {
        const size_t key_at = skip_space(text, lead);
        if (object.members.empty() && char_at(text, key_at) == '}') {
            object.close = key_at;
            return object;
        }
        if (char_at(text, key_at) != '"') {
            not_an_object();
        }
        const size_t key_end = json_enclosed_end(text, key_at);
        const size_t colon   = skip_space(text, key_end);
        if (char_at(text, colon) != ':') {
            not_an_object();
        }
        const size_t value_at = skip_space(text, colon + 1);
        const size_t end      = value_end(text, value_at);
        object.members.push_back({decode_key(text.substr(key_at, key_end - key_at)), lead, key_at, value_at, end});
        const size_t after = skip_space(text, end);
        if (char_at(text, after) == '}') {
            object.close = after;
            return object;
        }
        if (char_at(text, after) != ',') {
            not_an_object();
        }
        lead = after + 1;
    }
}

// The index of the member that counts for key (its last occurrence), or none.
std::optional<size_t> last_member(const object_span & object, const std::string & key) {
    std::optional<size_t> found;
    for (size_t i = 0; i < object.members.size(); ++i) {
        if (object.members[i].key == key) {
            found = i;
        }
    }
    return found;
}

// Replaces `length` bytes at `at` with `text`.
struct text_edit {
    size_t      at     = 0;
    size_t      length = 0;
    std::string text;
};

std::string applied(std::string_view text, const text_edit & edit) {
    std::string out(text.substr(0, edit.at));
    out += edit.text;
    out += text.substr(edit.at + edit.length);
    return out;
}

// "key": value for path[from], with the objects for the rest of the path around value.
std::string new_member(const std::vector<std::string> & path, size_t from, std::string_view value_json) {
    std::string value(value_json);
    for (size_t i = path.size() - 1; i > from; --i) {
        value = "{" + json_quote(path[i]) + ": " + value + "}";
    }
    return json_quote(path[from]) + ": " + value;
}

text_edit setting_edit(std::string_view text, size_t object_at, const std::vector<std::string> & path, size_t from,
                       std::string_view value_json) {
    const object_span object = read_object(text, object_at);
    if (const auto found = last_member(object, path[from])) {
        const member_span & member = object.members[*found];
        if (from + 1 == path.size()) {
            return {member.value_at, member.value_end - member.value_at, std::string(value_json)};
        }
        return setting_edit(text, member.value_at, path, from + 1, value_json);
    }
    const std::string added = new_member(path, from, value_json);
    if (object.members.empty()) {
        return {object.open + 1, 0, added};
    }
    // After the last member, led by the same white space as it: a new line and indent in a laid-out file.
    const member_span & last = object.members.back();
    return {last.value_end, 0, "," + std::string(text.substr(last.lead_at, last.key_at - last.lead_at)) + added};
}

// The edit that takes out the first occurrence of the path's last key, or none when there is none.
std::optional<text_edit> removing_edit(std::string_view text, const std::vector<std::string> & path) {
    size_t object_at = skip_space(text, 0);
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const object_span object = read_object(text, object_at);
        const auto        found  = last_member(object, path[i]);
        if (!found) {
            return std::nullopt;
        }
        object_at = object.members[*found].value_at;
    }
    const object_span object = read_object(text, object_at);
    const auto &      m      = object.members;
    for (size_t k = 0; k < m.size(); ++k) {
        if (m[k].key != path.back()) {
            continue;
        }
        if (m.size() == 1) {
            return text_edit{object.open + 1, object.close - object.open - 1, ""};
        }
        if (k > 0) {  // from the end of the member before, so its comma goes too
            return text_edit{m[k - 1].value_end, m[k].value_end - m[k - 1].value_end, ""};
        }
        return text_edit{m[0].lead_at, m[1].lead_at - m[0].lead_at, ""};  // through the comma after it
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> number_changed_by_rewriting(std::string_view text) {
    json_skimmer skim;
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        // Outside strings, valid JSON has a minus sign or a digit only at the start of a number.
        if (skim.step(c) != json_byte::outside || (c != '-' && (c < '0' || c > '9'))) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && is_number_char(text[end])) {
            ++end;
        }
        const std::string_view number = text.substr(at, end - at);
        const auto             read   = parse_json_in_order(number);
        if (!read || read->dump() != number) {
            return std::string(number);
        }
        at = end;  // the number's other characters are outside strings too: the skimmer need not see them
    }
    return std::nullopt;
}

std::string text_with_member(std::string_view text, const std::vector<std::string> & path,
                             std::string_view value_json) {
    if (path.empty()) {
        fatal("JSON splice: an empty path");
    }
    return applied(text, setting_edit(text, skip_space(text, 0), path, 0, value_json));
}

std::string text_without_member(std::string_view text, const std::vector<std::string> & path) {
    if (path.empty()) {
        fatal("JSON splice: an empty path");
    }
    std::string out(text);
    while (const auto edit = removing_edit(out, path)) {
        out = applied(out, *edit);
    }
    return out;
}

}  // namespace support
