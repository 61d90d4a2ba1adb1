// Dialog options from JSON, case-blind extension patterns, and the dialogs' reply values.
#include "desktop/dialog_options.h"

#include "support/path_text.h"

#include <nlohmann/json.hpp>

namespace desktop {

namespace {

using json = nlohmann::json;

// An absent key and a null both succeed and leave `out` untouched, so the default already in the
// caller's field survives. Only a present value of another type fails.
std::expected<void, std::string> read_string(const json & o, const char * key, std::string & out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        return std::unexpected(std::string("invalid dialog options: ") + key);
    }
    out = it->get<std::string>();
    return {};
}

// Follows the same rules as read_string. Nothing is converted: the number 1 or the string "true"
// is an error, not true.
std::expected<void, std::string> read_bool(const json & o, const char * key, bool & out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return {};
    }
    if (!it->is_boolean()) {
        return std::unexpected(std::string("invalid dialog options: ") + key);
    }
    out = it->get<bool>();
    return {};
}

}  // namespace

std::string case_insensitive_glob(std::string_view extension) {
    if (extension == "*") {
        return "*";
    }
    // "mp4" becomes "*.[mM][pP]4" and "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]": digits and dots
    // pass through unchanged. An empty extension gives "*.".
    std::string out = "*.";
    for (char c : extension) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            // Both cases derive from the lower one, so 'G' gives l = 'g' and u = 'G', the same
            // class as 'g' would. Only ASCII letters get here; the bytes of other characters are
            // copied as they are and match one case only.
            const char l = lower ? c : static_cast<char>(c - 'A' + 'a');
            const char u = static_cast<char>(l - 'a' + 'A');
            out += '[';
            out += l;
            out += u;
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // Glob characters in an extension stand for themselves.
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::expected<dialog_options, std::string> read_dialog_options(std::string_view args_json) {
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // check turns into an ordinary error.
    const json args = json::parse(args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
        return std::unexpected(std::string("invalid dialog options"));
    }
    // `o` points into `args`, which must outlive every read below. A null "options" is refused,
    // unlike a null under the other keys.
    const json * o = &args;
    if (auto it = args.find("options"); it != args.end()) {
        if (!it->is_object()) {
            return std::unexpected(std::string("invalid dialog options: options"));
        }
        o = &*it;
    }
    dialog_options d;
    // The braced list runs all six reads, left to right, before the loop looks at any result. With
    // several bad keys, the first in this order is reported.
    for (auto r : {read_string(*o, "title", d.title), read_bool(*o, "multiple", d.multiple),
                   read_bool(*o, "directory", d.directory), read_string(*o, "defaultPath", d.default_path),
                   read_string(*o, "message", d.message), read_string(*o, "kind", d.kind)}) {
        if (!r) {
            return std::unexpected(r.error());
        }
    }
    // The dialog tests the folder of defaultPath on the file system.
    if (auto path = support::path_from_text(d.default_path, "defaultPath"); !path) {
        return std::unexpected("invalid dialog options: " + path.error());
    }
    if (auto it = o->find("filters"); it != o->end() && !it->is_null()) {
        if (!it->is_array()) {
            return std::unexpected(std::string("invalid dialog options: filters"));
        }
        for (const auto & f : *it) {
            // The order of these tests matters: operator[] on a const object is undefined for a
            // missing key, so contains() has to come first.
            if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) {
                return std::unexpected(std::string("invalid dialog options: filters"));
            }
            file_filter filter;
            if (auto r = read_string(f, "name", filter.name); !r) {
                return std::unexpected(r.error());
            }
            for (const auto & e : f["extensions"]) {
                if (!e.is_string()) {
                    return std::unexpected(std::string("invalid dialog options: filters"));
                }
                filter.patterns.push_back(case_insensitive_glob(e.get<std::string>()));
            }
            d.filters.push_back(std::move(filter));
        }
    }
    return d;
}

// Emptiness is tested first because front() needs an element, so a cancelled dialog answers null
// even with `multiple`, not an empty list.
std::string open_dialog_reply(const std::vector<std::string> & chosen, bool multiple) {
    if (chosen.empty()) {
        return "null";
    }
    if (!multiple) {
        // File names are bytes and may not be valid UTF-8, on which a default dump throws; the
        // replace handler writes U+FFFD instead.
        return json(chosen.front()).dump(-1, ' ', true, json::error_handler_t::replace);
    }
    return json(chosen).dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace desktop
