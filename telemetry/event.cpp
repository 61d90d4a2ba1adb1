// JSON forms of Event and CrashReport. Upload bodies use nlohmann::json, whose object keys are kept in ascending
// byte order; the files use ordered_json to keep the declared order. Reading is strict where the formats say so:
// a key that occurs twice in the top-level object makes it invalid.
#include "event.h"

#include "support/json.h"
#include "support/text.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace telemetry::detail {

using nlohmann::json;
using nlohmann::ordered_json;

// Converts events and crash reports to compact JSON and back, without state between calls. Writers
// pass their texts through to_valid_utf8, leave out optional fields that are not set, and finish
// in dump_compact. Readers start in parse_strict, then check the type of every field they use and
// answer nullopt at the first mismatch, so a caller gets a complete record or none. A queue file
// is read line by line through the single-event reader, which keeps one bad line from spoiling the
// others.
template <class J>
static std::string dump_compact(const J & value) {
    // Texts are made valid before they get here; replace is the last guard against a throw.
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// JSON has no form for NaN or infinity. The null written instead is read back by read_d as an
// absent value, so a non-finite number does not survive a round trip.
template <class J>
static J number_or_null(double d) {
    if (!std::isfinite(d)) {
        return J(nullptr);
    }
    return J(d);
}

// A duplicate key in the top-level object makes the text invalid.
static std::optional<json> parse_strict(std::string_view text) {
    auto parsed = support::parse_json(text);
    // The parsed value holds one entry per key, so a repeat can no longer be seen in it; the
    // parser reports repeats separately. Those inside nested objects do not count:
    // {"e":"a","extra":{"e":1,"e":2}} is accepted.
    if (!parsed || !parsed->repeated_keys.empty()) {
        return std::nullopt;
    }
    return std::move(parsed->value);
}

// The result must stay on one line, because events_from_queue_file splits at line feeds. The
// compact form adds no line breaks, and a line feed inside a text is written as the escape \n. The
// order of the assignments below is the order of keys in the file.
std::string event_to_queue_line(const Event & event) {
    ordered_json out = ordered_json::object();
    out["e"]         = support::to_valid_utf8(event.e);
    if (event.d) {
        out["d"] = number_or_null<ordered_json>(*event.d);
    }
    if (event.s) {
        out["s"] = support::to_valid_utf8(*event.s);
    }
    if (event.t) {
        out["t"] = *event.t;
    }
    return dump_compact(out);
}

// Returns whether the value is acceptable, not whether one was found: null succeeds and leaves
// `out` as it was, which is empty for the callers here. An integer is accepted too, so 2 becomes
// 2.0.
static bool read_d(const json & v, std::optional<double> & out) {
    if (v.is_null()) {
        return true;
    }
    if (!v.is_number()) {
        return false;
    }
    out = v.get<double>();
    return true;
}

static bool read_s(const json & v, std::optional<std::string> & out) {
    if (v.is_null()) {
        return true;
    }
    if (!v.is_string()) {
        return false;
    }
    out = v.get<std::string>();
    return true;
}

// The largest accepted value is 18446744073709551615. One more no longer fits 64 bits, is parsed
// as a floating-point number and so makes the event invalid.
static bool read_t(const json & v, std::optional<std::uint64_t> & out) {
    if (v.is_null()) {
        return true;
    }
    // Negative numbers parse as number_integer and fractions as number_float: neither is an unsigned integer.
    if (!v.is_number_unsigned()) {
        return false;
    }
    out = v.get<std::uint64_t>();
    return true;
}

static std::optional<Event> event_from_object(const json & v) {
    const auto e = v.find("e");
    if (e == v.end() || !e->is_string()) {
        return std::nullopt;
    }
    Event event{e->get<std::string>(), {}, {}, {}};
    // A missing key and a null both leave the field empty; only a value of the wrong type rejects
    // the event. The test against end() must come first, since read_d dereferences the iterator.
    if (const auto d = v.find("d"); d != v.end() && !read_d(*d, event.d)) {
        return std::nullopt;
    }
    if (const auto s = v.find("s"); s != v.end() && !read_s(*s, event.s)) {
        return std::nullopt;
    }
    if (const auto t = v.find("t"); t != v.end() && !read_t(*t, event.t)) {
        return std::nullopt;
    }
    return event;
}

static std::optional<Event> event_from_array(const json & v) {
    // The size is checked before any element is touched, because indexing a const array past its
    // end is undefined. Absent fields must be given as null: ["a",null,null,null] is valid, ["a"]
    // is not.
    if (v.size() != 4 || !v[0].is_string()) {
        return std::nullopt;
    }
    Event event{v[0].get<std::string>(), {}, {}, {}};
    if (!read_d(v[1], event.d) || !read_s(v[2], event.s) || !read_t(v[3], event.t)) {
        return std::nullopt;
    }
    return event;
}

std::optional<Event> event_from_json(std::string_view text) {
    const std::optional<json> value = parse_strict(text);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_object()) {
        return event_from_object(*value);
    }
    if (value->is_array()) {
        return event_from_array(*value);
    }
    return std::nullopt;
}

std::vector<Event> events_from_queue_file(std::string_view text) {
    std::vector<Event> events;
    while (!text.empty()) {
        const std::size_t lf   = text.find('\n');
        std::string_view  line = text.substr(0, lf);
        // Each round removes at least one byte, so the loop ends. Without a line feed the rest of
        // the text is the last line, and a CR at its end is kept.
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Lines that do not parse, empty ones included, are passed over, and reading goes on with
        // the next line.
        if (std::optional<Event> event = event_from_json(line)) {
            events.push_back(std::move(*event));
        }
    }
    return events;
}

// The order of assignments has no effect here, unlike in event_to_queue_line: json sorts its keys,
// so "d" comes out before "e".
static json event_upload_object(const Event & event) {
    json out = json::object();
    out["e"] = support::to_valid_utf8(event.e);
    if (event.d) {
        out["d"] = number_or_null<json>(*event.d);
    }
    if (event.s) {
        out["s"] = support::to_valid_utf8(*event.s);
    }
    if (event.t) {
        out["t"] = *event.t;
    }
    return out;
}

std::string events_body(const upload_identity & who, const std::vector<Event> & events) {
    // Made an array explicitly, so that no events give "events":[]; a default json would be
    // written as null.
    json list = json::array();
    for (const Event & event : events) {
        list.push_back(event_upload_object(event));
    }
    json body         = json::object();
    body["app"]       = support::to_valid_utf8(who.app);
    body["events"]    = std::move(list);
    body["installId"] = support::to_valid_utf8(who.install_id);
    body["os"]        = support::to_valid_utf8(who.os);
    body["version"]   = support::to_valid_utf8(who.version);
    return dump_compact(body);
}

std::string crash_body(const upload_identity & who, const CrashReport & report) {
    json body         = json::object();
    body["app"]       = support::to_valid_utf8(who.app);
    body["backtrace"] = support::to_valid_utf8(report.backtrace);
    body["installId"] = support::to_valid_utf8(who.install_id);
    body["location"]  = support::to_valid_utf8(report.location);
    body["message"]   = support::to_valid_utf8(report.message);
    body["os"]        = support::to_valid_utf8(who.os);
    body["thread"]    = support::to_valid_utf8(report.thread);
    body["version"]   = support::to_valid_utf8(who.version);
    return dump_compact(body);
}

std::string crash_report_to_json(const CrashReport & report) {
    ordered_json out = ordered_json::object();
    out["message"]   = support::to_valid_utf8(report.message);
    out["location"]  = support::to_valid_utf8(report.location);
    out["thread"]    = support::to_valid_utf8(report.thread);
    out["backtrace"] = support::to_valid_utf8(report.backtrace);
    return dump_compact(out);
}

std::optional<CrashReport> crash_report_from_json(std::string_view text) {
    const std::optional<json> value = parse_strict(text);
    if (!value) {
        return std::nullopt;
    }
    // Must follow the member order of CrashReport, because the return statement below fills the
    // record by position.
    static constexpr const char * keys[] = {"message", "location", "thread", "backtrace"};
    std::string                   fields[4];
    if (value->is_object()) {
        for (int i = 0; i < 4; ++i) {
            const auto it = value->find(keys[i]);
            // All four texts are required. Unlike the optional fields of an event, a null is
            // rejected here.
            if (it == value->end() || !it->is_string()) {
                return std::nullopt;
            }
            fields[i] = it->get<std::string>();
        }
    } else if (value->is_array() && value->size() == 4) {
        // In the array form the position alone tells which field a text is, in the same order as
        // `keys`.
        for (std::size_t i = 0; i < 4; ++i) {
            if (!(*value)[i].is_string()) {
                return std::nullopt;
            }
            fields[i] = (*value)[i].get<std::string>();
        }
    } else {
        return std::nullopt;
    }
    return CrashReport{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])};
}

}  // namespace telemetry::detail
