// Compact JSON for the worker's events. Fixed-order records are written field by field; the generic objects are
// nlohmann::json objects, whose std::map keeps keys in byte order, emptied before they go (the library's destructor
// allocates, and cannot report running short).
#include "app/worker/events.h"

#include "support/fatal.h"
#include "support/json.h"

#include <array>     // std::array
#include <charconv>  // std::to_chars
#include <cstdint>   // UINT64_MAX
#include <cmath>     // std::isfinite
#include <limits>    // std::numeric_limits

namespace app::worker {

// JSON has no notation for NaN or infinity, so those become the bare word null, which stays valid
// wherever a number may stand. Finite values use to_chars without a precision, which gives the
// shortest text that reads back as the same float and ignores the locale: 0.95f gives 0.95, not
// 0.949999988.
std::string json_float(float value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char buffer[32];
    // to_chars writes no terminating zero, so the string is built from the two ends of what was
    // written.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("null");
}

// A failure carries the fixed kind "text" whatever the request was, and an empty list, which
// serialize() writes as [] rather than null.
ResultPayload result_failure(std::uint64_t id, std::string error) {
    return ResultPayload{.id = id, .ok = false, .kind = "text", .instances = {}, .error = std::move(error)};
}

// Starts from the record's defaults, so ok stays false, both sizes are 0, there is no preview path
// and canUndo goes out as false, whatever the state before the request.
ErasedPayload erased_failure(std::uint64_t id, std::string error) {
    ErasedPayload payload;
    payload.id    = id;
    payload.error = std::move(error);
    return payload;
}

ExportPayload export_failure(std::uint64_t id, std::string error) {
    return ExportPayload{.id = id, .ok = false, .dest = std::nullopt, .error = std::move(error), .files = {}};
}

// dest is a text for display and files holds the paths. With files left out the event still
// carries "files":[], so a reader can loop over the list without testing for it.
ExportPayload export_success(std::uint64_t id, std::string dest, std::vector<std::string> files) {
    return ExportPayload{.id    = id,
                         .ok    = true,
                         .dest  = std::move(dest),
                         .error = std::nullopt,
                         .files = std::move(files)};
}

// The score and the box are finished JSON by the time they reach the writer, so they go in through
// raw(). Passing them through string() would quote them and turn numbers into text.
std::string serialize_instance(const Instance & instance) {
    std::string bbox = "[";
    for (std::size_t i = 0; i < instance.bbox.size(); ++i) {
        // The comma goes before each element but the first, so no trailing comma can arise: a box
        // of 0.1, NaN, 0.5, 1 becomes [0.1,null,0.5,1], still four places long.
        if (i > 0) {
            bbox.push_back(',');
        }
        bbox.append(json_float(instance.bbox[i]));
    }
    bbox.push_back(']');
    return support::object_writer()
        .u64("index", instance.index)
        .raw("score", json_float(instance.score))
        .raw("bbox", bbox)
        .string("maskPng", instance.mask_png)
        .finish();
}

std::string serialize(const OpenedPayload & payload) {
    support::object_writer writer;
    writer.u64("id", payload.id)
        .u64("width", payload.width)
        .u64("height", payload.height)
        .string("previewPath", payload.preview_path);
    // Unlike the optional texts of the other records, an empty digest leaves its key out
    // altogether.
    if (!payload.content_digest.empty()) {
        writer.string("contentDigest", payload.content_digest);
    }
    return writer.finish();
}

std::string serialize(const OpenErrorPayload & payload) {
    nlohmann::json               object = nlohmann::json::object();
    // Declared after object, so it is destroyed before it: the members are released first and
    // object's own destructor finds nothing left to take apart. The returned text is already built
    // by then. Keep this order of the two declarations.
    const support::json_releaser releases(object);  // destroyed with members, it would allocate
    // The order of these assignments has no effect on the text, since the map sorts its keys: id
    // goes out before message.
    object["message"] = payload.message;
    object["id"]      = payload.id;
    return support::compact_json(object);
}

std::string serialize(const ResultPayload & payload) {
    std::string instances = "[";
    for (std::size_t i = 0; i < payload.instances.size(); ++i) {
        if (i > 0) {
            instances.push_back(',');
        }
        instances.append(serialize_instance(payload.instances[i]));
    }
    instances.push_back(']');
    return support::object_writer()
        .u64("id", payload.id)
        .boolean("ok", payload.ok)
        .string("kind", payload.kind)
        .raw("instances", instances)
        .optional_string("error", payload.error)
        .finish();
}

std::string serialize(const ErasedPayload & payload) {
    return support::object_writer()
        .u64("id", payload.id)
        .boolean("ok", payload.ok)
        .u64("width", payload.width)
        .u64("height", payload.height)
        .optional_string("previewPath", payload.preview_path)
        .boolean("canUndo", payload.can_undo)
        .optional_string("error", payload.error)
        .finish();
}

std::string serialize(const ExportPayload & payload) {
    std::string files = "[";
    for (std::size_t i = 0; i < payload.files.size(); ++i) {
        if (i > 0) {
            files.push_back(',');
        }
        // The array is assembled by hand and goes in through raw(), so each path has to be quoted
        // and escaped here. An unquoted path would break the whole event.
        files.append(support::json_quote(payload.files[i]));
    }
    files.push_back(']');
    return support::object_writer()
        .u64("id", payload.id)
        .boolean("ok", payload.ok)
        .optional_string("dest", payload.dest)
        .optional_string("error", payload.error)
        .raw("files", files)
        .finish();
}

std::string serialize(const BatchProgressPayload & payload) {
    return support::object_writer()
        .u64("id", payload.id)
        .u64("index", payload.index)
        .u64("total", payload.total)
        .string("path", payload.path)
        .u64("found", payload.found)
        .optional_string("output", payload.output)
        .optional_string("error", payload.error)
        .finish();
}

// fill_batch_done() writes this same text by hand. A key added, renamed or removed here has to
// change there too, and in longest_done, or the two forms of the event part ways.
std::string serialize(const BatchDonePayload & payload) {
    nlohmann::json               object = nlohmann::json::object();
    const support::json_releaser releases(object);  // destroyed with members, it would allocate
    object["ok"]        = payload.ok;
    object["id"]        = payload.id;
    object["files"]     = payload.files;
    object["failed"]    = payload.failed;
    object["exported"]  = payload.exported;
    object["cancelled"] = payload.cancelled;
    return support::compact_json(object);
}

std::string serialize(const EngineErrorPayload & payload) {
    nlohmann::json               object = nlohmann::json::object();
    const support::json_releaser releases(object);  // destroyed with members, it would allocate
    // The payload has no ok member: this answer is a failure by definition. The one error text is
    // then copied under both message and error.
    object["ok"]      = false;
    object["message"] = payload.error;
    object["id"]      = payload.id;
    object["error"]   = payload.error;
    return support::compact_json(object);
}

emit_result_t emit_opened(app_handle & app, const OpenedPayload & payload) {
    return app.emit(event_opened, serialize(payload));
}
emit_result_t emit_opened_error(app_handle & app, const OpenErrorPayload & payload) {
    return app.emit(event_opened_error, serialize(payload));
}
emit_result_t emit_result(app_handle & app, const ResultPayload & payload) {
    return app.emit(event_result, serialize(payload));
}
emit_result_t emit_erased(app_handle & app, const ErasedPayload & payload) {
    return app.emit(event_erased, serialize(payload));
}
emit_result_t emit_export(app_handle & app, const ExportPayload & payload) {
    return app.emit(event_export, serialize(payload));
}
emit_result_t emit_batch_progress(app_handle & app, const BatchProgressPayload & payload) {
    return app.emit(event_batch_progress, serialize(payload));
}
emit_result_t emit_batch_done(app_handle & app, const BatchDonePayload & payload) {
    return app.emit(event_batch_done, serialize(payload));
}
// The payload is turned into text now, not at the send, so later changes to it do not reach the
// prepared event.
std::unique_ptr<ready_event> prepare_export(app_handle & app, const ExportPayload & payload) {
    return app.prepare(event_export, serialize(payload));
}
std::unique_ptr<ready_event> prepare_batch_progress(app_handle & app, const BatchProgressPayload & payload) {
    return app.prepare(event_batch_progress, serialize(payload));
}

namespace {
// The longest done text: every count at its largest.
constexpr BatchDonePayload longest_done{.cancelled = false,
                                        .exported  = UINT64_MAX,
                                        .failed    = UINT64_MAX,
                                        .files     = UINT64_MAX,
                                        .id        = UINT64_MAX,
                                        .ok        = false};
}  // namespace

// Serialising the largest counts makes the string as long as it can ever get: 67 characters of
// keys and punctuation plus four numbers of 20 digits, 147 in all. Both flags are false because
// that word is one character longer than true. Until fill_batch_done() runs, the event holds these
// placeholder counts, so fill it before sending.
std::unique_ptr<ready_event> prepare_batch_done(app_handle & app) {
    return app.prepare(event_batch_done, serialize(longest_done));
}

void fill_batch_done(ready_event & ready, const BatchDonePayload & payload) noexcept {
    // The same keys in the same order as serialize() writes them, into the room the longest text took: each part is
    // checked against that room before it is appended, so the text never grows (which would allocate).
    std::string & text = ready.text();
    // clear() drops the old text but keeps the capacity, which is the room put() measures against.
    // An event can therefore be filled more than once.
    text.clear();
    const auto put = [&](std::string_view part) {
        // Size never exceeds capacity, so the subtraction cannot wrap below zero. With 40
        // characters of room and the 30 of the opening part written, 10 are left and a number of
        // 20 digits is refused.
        if (part.size() > text.capacity() - text.size()) {
            support::fatal("a batch done text longer than the room made for it");
        }
        text.append(part);
    };
    const auto put_number = [&](std::uint64_t value) {
        // digits10 is 19 for a 64-bit unsigned number, while the largest has 20 digits, hence the
        // + 1. The array then fits any value, so to_chars cannot fail and its error code needs no
        // check. It lives on the stack, so no heap is used.
        std::array<char, std::numeric_limits<std::uint64_t>::digits10 + 1> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    };
    // Each flag is folded into the literal beside it, which leaves the four numbers as the parts
    // that need converting. The keys follow byte order, so failed comes before files.
    put(payload.cancelled ? R"({"cancelled":true,"exported":)" : R"({"cancelled":false,"exported":)");
    put_number(payload.exported);
    put(R"(,"failed":)");
    put_number(payload.failed);
    put(R"(,"files":)");
    put_number(payload.files);
    put(R"(,"id":)");
    put_number(payload.id);
    put(payload.ok ? R"(,"ok":true})" : R"(,"ok":false})");
}

emit_result_t emit_engine_error(app_handle & app, std::string_view event_name, const EngineErrorPayload & payload) {
    return app.emit(event_name, serialize(payload));
}

}  // namespace app::worker
