// The usage event and the crash report as records, and every JSON form they take: the queue-file line, the
// objects inside an upload body, the crash file, and the strict readers for the files.
#pragma once

#include <cstdint>      // std::uint64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace telemetry {

// One usage event: name, optional value, session id, milliseconds since the session's start.
struct Event {
    std::string                  e;
    std::optional<double>        d;
    std::optional<std::string>   s;
    std::optional<std::uint64_t> t;
};

// One fatal failure, as written to crash-pending.json and sent to /api/crash.
struct CrashReport {
    std::string message;
    std::string location;
    std::string thread;
    std::string backtrace;
};

namespace detail {

// Identity of the sender of an upload.
struct upload_identity {
    std::string app;
    std::string version;
    std::string install_id;
    std::string os;
};

// The queue-file line (without the line feed): compact JSON with the keys e, d, s, t in that order; absent fields
// left out, a non-finite d as null.
[[nodiscard]] std::string event_to_queue_line(const Event & event);
// Reads an event from a JSON object ("e" required; duplicate keys invalid; other keys ignored) or from an array
// [e, d, s, t]. nullopt when the text is not such a value.
[[nodiscard]] std::optional<Event> event_from_json(std::string_view text);
// Reads every line of a queue file that is an event, in file order; a CR before an LF is dropped.
[[nodiscard]] std::vector<Event> events_from_queue_file(std::string_view text);

// The body of /api/telemetry and of /api/crash: compact JSON with keys in ascending byte order.
[[nodiscard]] std::string events_body(const upload_identity & who, const std::vector<Event> & events);
[[nodiscard]] std::string crash_body(const upload_identity & who, const CrashReport & report);

// crash-pending.json: compact JSON, keys message, location, thread, backtrace in that order.
[[nodiscard]] std::string crash_report_to_json(const CrashReport & report);
// Reads a report from an object with all four keys as texts (duplicates invalid) or an array of four texts.
[[nodiscard]] std::optional<CrashReport> crash_report_from_json(std::string_view text);

}  // namespace detail
}  // namespace telemetry
