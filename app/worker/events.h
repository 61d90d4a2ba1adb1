// The worker's events: one record per event payload with its keys in wire order, the instance record, their
// compact JSON text, and the emitters. Numbers: ids, counts and positions are u64, sizes u32, scores and box
// coordinates 32-bit floats in the shortest decimal form that reads back as the same float (non-finite: null).
// Optional texts go out as null, never left out. The three generic objects (OpenErrorPayload, BatchDonePayload,
// EngineErrorPayload) go out with their keys sorted by byte value. Texts that are not valid UTF-8 (a Linux file
// name need not be) have each bad byte replaced by U+FFFD.
//
//     app::worker::emit_export(*handle, app::worker::ExportPayload{.id = 7, .ok = true, .dest = "clipboard"});
//     // zorvik:export {"id":7,"ok":true,"dest":"clipboard","error":null,"files":[]}
#pragma once

#include "app/worker/app_handle.h"

#include <array>     // std::array
#include <cstdint>   // std::uint32_t, std::uint64_t
#include <expected>  // std::expected
#include <memory>    // std::unique_ptr
#include <optional>  // std::optional
#include <string>    // std::string
#include <string_view>
#include <vector>  // std::vector

namespace app::worker {

// Event names.
inline constexpr std::string_view event_status         = "zorvik:status";
inline constexpr std::string_view event_opened         = "zorvik:opened";
inline constexpr std::string_view event_opened_error   = "zorvik:opened-error";
inline constexpr std::string_view event_result         = "zorvik:result";
inline constexpr std::string_view event_erased         = "zorvik:erased";
inline constexpr std::string_view event_export         = "zorvik:export";
inline constexpr std::string_view event_batch_progress = "zorvik:batch-progress";
inline constexpr std::string_view event_batch_done     = "zorvik:batch-done";

// One found object as the front-end gets it: index, score, bbox (left, top, right, bottom in 0..1), maskPng.
struct Instance {
    std::uint64_t        index = 0;
    float                score = 0;
    std::array<float, 4> bbox{};
    std::string          mask_png;  // base64 PNG, key maskPng
};

struct OpenedPayload {
    std::uint64_t id     = 0;
    std::uint32_t width  = 0;
    std::uint32_t height = 0;
    std::string   preview_path;  // key previewPath
    // key contentDigest, only when the open asked for it: the digest of the bytes decoded (content_digest.h)
    std::string content_digest{};
};

struct OpenErrorPayload {
    std::uint64_t id = 0;
    std::string   message;
};

struct ResultPayload {
    std::uint64_t              id   = 0;
    bool                       ok   = false;
    std::string                kind = "text";  // "point", "text" or "box"; "text" for every failure
    std::vector<Instance>      instances;
    std::optional<std::string> error;
};

struct ErasedPayload {
    std::uint64_t              id     = 0;
    bool                       ok     = false;
    std::uint32_t              width  = 0;
    std::uint32_t              height = 0;
    std::optional<std::string> preview_path;      // key previewPath
    bool                       can_undo = false;  // key canUndo
    std::optional<std::string> error;
};

struct ExportPayload {
    std::uint64_t              id = 0;
    bool                       ok = false;
    std::optional<std::string> dest;
    std::optional<std::string> error;
    // The files written, in order (empty for the clipboard and on failure): a name the worker chose may have taken
    // a number because the one asked for was there.
    std::vector<std::string> files;
};

struct BatchProgressPayload {
    std::uint64_t              id    = 0;
    std::uint64_t              index = 0;
    std::uint64_t              total = 0;
    std::string                path;
    std::uint64_t              found = 0;
    std::optional<std::string> output;  // the file written; none when nothing was
    std::optional<std::string> error;
};

struct BatchDonePayload {
    bool          cancelled = false;
    std::uint64_t exported  = 0;
    std::uint64_t failed    = 0;
    std::uint64_t files     = 0;
    std::uint64_t id        = 0;
    bool          ok        = true;
};

// The answer to any request while no engine is loaded: error and message hold the same text.
struct EngineErrorPayload {
    std::string   error;
    std::uint64_t id = 0;
};

// Failure forms of the records whose success form carries more.
[[nodiscard]] ResultPayload result_failure(std::uint64_t id, std::string error);
[[nodiscard]] ErasedPayload erased_failure(std::uint64_t id, std::string error);
[[nodiscard]] ExportPayload export_failure(std::uint64_t id, std::string error);
[[nodiscard]] ExportPayload export_success(std::uint64_t id, std::string dest, std::vector<std::string> files = {});

// Compact JSON of each record.
[[nodiscard]] std::string serialize_instance(const Instance & instance);
[[nodiscard]] std::string serialize(const OpenedPayload & payload);
[[nodiscard]] std::string serialize(const OpenErrorPayload & payload);
[[nodiscard]] std::string serialize(const ResultPayload & payload);
[[nodiscard]] std::string serialize(const ErasedPayload & payload);
[[nodiscard]] std::string serialize(const ExportPayload & payload);
[[nodiscard]] std::string serialize(const BatchProgressPayload & payload);
[[nodiscard]] std::string serialize(const BatchDonePayload & payload);
[[nodiscard]] std::string serialize(const EngineErrorPayload & payload);

// A float in the shortest decimal form that reads back as the same float; "null" when not finite.
[[nodiscard]] std::string json_float(float value);

// Emitters: serialise and hand to the shell. The outcome is the shell's; callers drop a failure.
using emit_result_t = std::expected<void, std::string>;
emit_result_t emit_opened(app_handle & app, const OpenedPayload & payload);
emit_result_t emit_opened_error(app_handle & app, const OpenErrorPayload & payload);
emit_result_t emit_result(app_handle & app, const ResultPayload & payload);
emit_result_t emit_erased(app_handle & app, const ErasedPayload & payload);
emit_result_t emit_export(app_handle & app, const ExportPayload & payload);
emit_result_t emit_batch_progress(app_handle & app, const BatchProgressPayload & payload);
emit_result_t emit_batch_done(app_handle & app, const BatchDonePayload & payload);
// The same, made ready for a later send that allocates nothing more (see ready_event).
[[nodiscard]] std::unique_ptr<ready_event> prepare_export(app_handle & app, const ExportPayload & payload);
[[nodiscard]] std::unique_ptr<ready_event> prepare_batch_progress(app_handle &                 app,
                                                                  const BatchProgressPayload & payload);
// The done event made ready with room for any counts; fill_batch_done writes them in without allocating. A text
// longer than the event's room (one not made by prepare_batch_done) is a broken invariant: fatal(), nothing written
// past the room.
[[nodiscard]] std::unique_ptr<ready_event> prepare_batch_done(app_handle & app);
void fill_batch_done(ready_event & ready, const BatchDonePayload & payload) noexcept;
// The engine-less answer on the event `event_name` (the event the request would normally end with).
emit_result_t emit_engine_error(app_handle & app, std::string_view event_name, const EngineErrorPayload & payload);

}  // namespace app::worker
