// The worker thread: engine loading with the GPU-to-CPU fall-back, the engine-less loop, the main loop with its
// dispatch, and the handler of each request kind. Everything here runs on the worker thread, which alone owns
// the engine and the open image.
#include "app/worker/worker.h"

#include "app/worker/batch.h"
#include "app/worker/content_digest.h"
#include "app/worker/events.h"
#include "app/worker/image_io.h"
#include "app/worker/masks.h"
#include "app/worker/output_paths.h"
#include "app/worker/preview.h"
#include "engine/engine.h"
#include "support/fatal.h"
#include "support/thread.h"

#include <concepts>  // std::same_as
#include <memory>    // std::unique_ptr
#include <new>       // std::bad_alloc
#include <optional>  // std::optional
#include <span>      // std::span
#include <string>    // std::string
#include <variant>   // std::visit, std::get_if
#include <vector>    // std::vector

namespace app::worker {

namespace {

// Width and height of the box made from a click, as fractions of the image.
constexpr float POINT_BOX_SIDE = 0.06f;

struct worker_state {
    app_handle_ptr                app;
    EngineConfig                  config;
    request_receiver              requests;
    SharedStatus                  status;
    std::optional<engine::Engine> engine;
    std::unique_ptr<ImageSession> session;  // a pointer, so that an open replaces it without allocating
    // The request being served and not yet answered, kept so that it is answered once, whatever ends it: running
    // out of memory, or fatal() ending the thread in its midst.
    std::string_view in_flight_event;  // empty: none, or answered already
    std::uint64_t    in_flight_id = 0;
    // The status may not say "ready": it says "working", or a change of it ran out of memory half-way (stored and
    // not announced, say).
    bool working = false;
    // The last load failed only because the system refused the engine's threads: the next request tries again.
    bool load_failed_for_now = false;
    // The request that started such a retry, served (or answered with the failure) once the load is over.
    std::optional<Request> pending;

    void set(status_state state, std::optional<std::string> message = std::nullopt) {
        std::optional<engine::Device> device;
        if (state == status_state::ready || state == status_state::working) {
            device = engine->device();
        }
        working = true;
        set_status(*app, status, state, std::move(message), device);
        working = state == status_state::working;
    }

    // The answer of the request in flight has gone out: nothing may answer it again, whatever happens after. (A
    // handler whose answer is its last step need not say so.)
    void answered() noexcept { in_flight_event = {}; }
};

// ---- loading ---------------------------------------------------------------------------------------------------

// Loads the engine for `config`; on failure returns the load message the status shows.
std::optional<std::string> load_engine_with_fallback(worker_state & s) {
    set_status(*s.app, s.status, status_state::loading, std::nullopt, std::nullopt);
    auto                       loaded = engine::Engine::load(s.config.model_dir, s.config.fp16, s.config.device);
    std::optional<std::string> failure;
    s.load_failed_for_now = false;
    if (!loaded && s.config.device != engine::Device::Cpu) {
        // A GPU failure that the CPU recovers from leaves no trace.
        auto on_cpu = engine::Engine::load(s.config.model_dir, s.config.fp16, engine::Device::Cpu);
        if (on_cpu) {
            loaded = std::move(on_cpu);
        } else {
            failure = "GPU load failed (" + loaded.error().text() + "); CPU also failed: " + on_cpu.error().text();
            s.load_failed_for_now = engine::failed_for_now(on_cpu.error());
        }
    } else if (!loaded) {
        failure               = loaded.error().text();
        s.load_failed_for_now = engine::failed_for_now(loaded.error());
    }
    if (failure) {
        set_status(*s.app, s.status, status_state::error, failure, std::nullopt);
        return failure;
    }
    s.engine.emplace(std::move(*loaded));
    s.set(status_state::ready);
    return std::nullopt;
}

// How a request is answered when it fails as a whole (no engine, out of memory, the thread's end): the event its
// kind ends with, and its kind's own failure record on that event. A reload is answered by nothing.
struct answer_form {
    std::string_view event;  // empty: no answer
    void (*fail)(app_handle & app, std::uint64_t id, std::string message);
};

constexpr answer_form no_answer{{}, [](app_handle &, std::uint64_t, std::string) {}};
constexpr answer_form opened_form{event_opened_error, [](app_handle & app, std::uint64_t id, std::string message) {
                                      (void)emit_opened_error(app, OpenErrorPayload{.id      = id,
                                                                                    .message = std::move(message)});
                                  }};
constexpr answer_form result_form{event_result, [](app_handle & app, std::uint64_t id, std::string message) {
                                      (void)emit_result(app, result_failure(id, std::move(message)));
                                  }};
constexpr answer_form export_form{event_export, [](app_handle & app, std::uint64_t id, std::string message) {
                                      (void)emit_export(app, export_failure(id, std::move(message)));
                                  }};
constexpr answer_form erased_form{event_erased, [](app_handle & app, std::uint64_t id, std::string message) {
                                      (void)emit_erased(app, erased_failure(id, std::move(message)));
                                  }};
// The done event's own record has no error text: a batch that fails as a whole answers as without an engine.
constexpr answer_form batch_form{event_batch_done, [](app_handle & app, std::uint64_t id, std::string message) {
                                     (void)emit_engine_error(app, event_batch_done,
                                                             EngineErrorPayload{.error = std::move(message), .id = id});
                                 }};

template <class Kind, class... Kinds>
concept one_of = (std::same_as<Kind, Kinds> || ...);

template <class Kind>
constexpr answer_form answer_form_for() {
    if constexpr (one_of<Kind, Request::Reload>) {
        return no_answer;
    } else if constexpr (one_of<Kind, Request::Open>) {
        return opened_form;
    } else if constexpr (one_of<Kind, Request::Point, Request::Text, Request::Box>) {
        return result_form;
    } else if constexpr (one_of<Kind, Request::Export, Request::Copy, Request::Save>) {
        return export_form;
    } else if constexpr (one_of<Kind, Request::Erase, Request::Undo>) {
        return erased_form;
    } else {
        static_assert(one_of<Kind, Request::Batch>, "a request kind without an answer form");
        return batch_form;
    }
}

answer_form answer_form_of(const Request & request) {
    return std::visit([]<class Kind>(const Kind &) { return answer_form_for<Kind>(); }, request.value);
}

// The request kept for after a retried load, or else the next one from the channel (none once it closed).
std::optional<Request> next_request(worker_state & s) {
    if (s.pending) {
        std::optional<Request> kept = std::move(s.pending);
        s.pending.reset();
        return kept;
    }
    return s.requests.receive();
}

// Answers every request at once with the load failure until a reload comes, or, when the load failed only for
// want of threads, until the next request, which is kept while the load is tried again. Returns true for a reload
// (config replaced) or a retry, false when the channel closed.
bool serve_without_engine(worker_state & s, const std::string & load_message) {
    const std::string text = "engine not loaded: " + load_message;
    // A request that started a retry that failed again is answered first, without another try.
    bool retry = !s.pending && s.load_failed_for_now;
    for (;;) {
        std::optional<Request> request = next_request(s);
        if (!request) {
            return false;
        }
        if (auto * reload = std::get_if<Request::Reload>(&request->value)) {
            s.config = std::move(reload->config);
            return true;
        }
        if (retry) {
            s.pending = std::move(request);
            return true;
        }
        retry                        = s.load_failed_for_now;
        const std::string_view event = answer_form_of(*request).event;
        try {
            (void)emit_engine_error(*s.app, event, EngineErrorPayload{.error = text, .id = request->id});
        } catch (const std::bad_alloc &) {
            // No answer went out: the short text may still fit.
            (void)emit_engine_error(*s.app, event, EngineErrorPayload{.error = "out of memory", .id = request->id});
        }
    }
}

// ---- opening and selection -------------------------------------------------------------------------------------

std::expected<std::vector<Instance>, std::string> to_instances(const std::vector<engine::Detection> & detections) {
    std::vector<Instance> instances;
    instances.reserve(detections.size());
    for (std::size_t k = 0; k < detections.size(); ++k) {
        auto mask_png = mask_to_png_base64(detections[k].mask);
        if (!mask_png) {
            return std::unexpected(std::move(mask_png.error()));
        }
        instances.push_back(Instance{.index    = k,
                                     .score    = detections[k].score,
                                     .bbox     = detections[k].bbox,
                                     .mask_png = std::move(*mask_png)});
    }
    return instances;
}

void handle(worker_state & s, std::uint64_t id, const Request::Open & r) {
    s.set(status_state::working);
    if (!r.keep_open_image_until_opened) {
        s.session.reset();
    }
    std::optional<std::string>    failure;
    std::optional<content_digest> digest;
    auto                          opened = read_image_and_profile(r.path, [&](std::span<const std::uint8_t> bytes) {
        if (r.digest_bytes) {
            digest = digest_of(bytes);
        }
    });
    if (!opened) {
        failure = "could not open image: " + opened.error();
    }
    std::expected<std::filesystem::path, std::string> preview;
    if (!failure) {
        preview = write_preview(*s.app, id, opened->image);
        if (!preview) {
            failure = preview.error();
        }
    }
    std::optional<engine::ImageEmbedding> embedding;
    if (!failure) {
        auto encoded = s.engine->encode_image(opened->image);
        if (encoded) {
            embedding = std::move(*encoded);
        } else {
            failure = encoded.error().text();
        }
    }
    if (failure) {
        (void)emit_opened_error(*s.app, OpenErrorPayload{.id = id, .message = std::move(*failure)});
        s.answered();
    } else {
        // The new session is made whole before anything is announced or replaced, and replacing it is a pointer's
        // move, which cannot fail: running out of memory on the way answers opened-error with the earlier session
        // kept, and once the photo is announced it is the open one.
        std::string digest_hex = digest ? digest_text(*digest) : std::string();
        auto        fresh      = std::make_unique<ImageSession>(ImageSession{.image       = std::move(opened->image),
                                                                             .embedding   = std::move(*embedding),
                                                                             .instances   = {},
                                                                             .undo_stack  = {},
                                                                             .icc_profile = std::move(opened->icc_profile)});
        (void)emit_opened(*s.app, OpenedPayload{.id             = id,
                                                .width          = fresh->image.width,
                                                .height         = fresh->image.height,
                                                .preview_path   = preview->string(),
                                                .content_digest = std::move(digest_hex)});
        s.answered();
        s.session = std::move(fresh);
    }
    s.set(status_state::ready);
}

// Runs one selection; `pick` narrows the engine's detections (point selection) or keeps them all.
template <class Pick>
void run_selection(worker_state & s, std::uint64_t id, const engine::Prompt & prompt, std::string kind, Pick pick) {
    if (!s.session) {
        (void)emit_result(*s.app, result_failure(id, "no image open"));
        s.answered();
        return;
    }
    s.set(status_state::working);
    auto found = s.engine->segment(s.session->embedding, prompt);
    if (!found) {
        (void)emit_result(*s.app, result_failure(id, found.error().text()));
        s.answered();
        s.set(status_state::ready);
        return;
    }
    std::vector<engine::Detection> picked    = pick(std::move(*found));
    auto                           instances = to_instances(picked);
    if (!instances) {
        (void)emit_result(*s.app, result_failure(id, std::move(instances.error())));
        s.answered();
    } else {
        // The selection replaces the session's only once its answer has gone out, by a move, which cannot fail:
        // running out of memory before (the answer's text, say) keeps the selection the page shows.
        (void)emit_result(*s.app, ResultPayload{.id        = id,
                                                .ok        = true,
                                                .kind      = std::move(kind),
                                                .instances = std::move(*instances),
                                                .error     = std::nullopt});
        s.answered();
        s.session->instances = std::move(picked);
    }
    s.set(status_state::ready);
}

void handle(worker_state & s, std::uint64_t id, const Request::Point & r) {
    const engine::Prompt prompt = engine::Prompt::box({r.x, r.y, POINT_BOX_SIDE, POINT_BOX_SIDE});
    run_selection(s, id, prompt, "point", [&](std::vector<engine::Detection> detections) {
        std::vector<engine::Detection> kept;
        if (const auto picked = pick_at_point(detections, r.x, r.y)) {
            kept.push_back(std::move(detections[*picked]));
        }
        return kept;
    });
}

void handle(worker_state & s, std::uint64_t id, const Request::Text & r) {
    run_selection(s, id, engine::Prompt::text(r.text), "text",
                  [](std::vector<engine::Detection> detections) { return detections; });
}

void handle(worker_state & s, std::uint64_t id, const Request::Box & r) {
    const engine::prompt_box box{r.x, r.y, r.w, r.h};
    const engine::Prompt     prompt = r.text ? engine::Prompt::text_box(box, *r.text) : engine::Prompt::box(box);
    run_selection(s, id, prompt, "box", [](std::vector<engine::Detection> detections) { return detections; });
}

// ---- erase, undo, save, export, copy ---------------------------------------------------------------------------

// Erases the selected instances and makes the result current; set_current_image announces it. A failure's text is
// the answer to send; a failure (std::bad_alloc included) leaves the session and its history as they were, but for
// the oldest image of a full history.
std::expected<void, std::string> erase_selection(worker_state & s, std::uint64_t id,
                                                 const std::vector<std::uint64_t> & indices) {
    if (!s.session) {
        return std::unexpected(std::string("no image open"));
    }
    ImageSession & session = *s.session;
    auto           mask = union_selected_masks(session.instances, indices, session.image.width, session.image.height);
    if (!mask) {
        return std::unexpected(std::move(mask.error()));
    }
    auto erased = s.engine->erase(session.image, *mask);
    if (!erased) {
        return std::unexpected(erased.error().text());
    }
    mask->clear();
    mask->shrink_to_fit();
    // A full history drops its oldest image first, so that an erase holds no more images than the history keeps
    // (a failed erase has lost that step, the one answer's state that differs from before).
    if (session.undo_stack.size() >= UNDO_LIMIT) {
        session.undo_stack.pop_front();
    }
    // The image before the erase goes on the history; it is moved rather than copied, so that no third full-size
    // image is held, and moves back when the new image cannot be made current. (A failed push moves nothing.)
    session.undo_stack.push_back(std::move(session.image));
    const auto take_back = [&session]() noexcept {
        session.image = std::move(session.undo_stack.back());
        session.undo_stack.pop_back();
    };
    std::expected<void, std::string> made;
    try {
        made = set_current_image(*s.app, *s.engine, session, id, *erased, true);
    } catch (const std::bad_alloc &) {
        take_back();
        throw;
    }
    if (!made) {
        take_back();
    }
    return made;
}

void handle(worker_state & s, std::uint64_t id, const Request::Erase & r) {
    s.set(status_state::working);
    if (auto erased = erase_selection(s, id, r.indices); !erased) {
        (void)emit_erased(*s.app, erased_failure(id, std::move(erased.error())));
    }
    s.answered();
    s.set(status_state::ready);
}

// Makes the newest image of the history current again; set_current_image announces it. A failure's text is the
// answer to send; a failure (std::bad_alloc included) leaves the image on the history.
std::expected<void, std::string> undo_step(worker_state & s, std::uint64_t id) {
    if (!s.session) {
        return std::unexpected(std::string("no image open"));
    }
    ImageSession & session = *s.session;
    if (session.undo_stack.empty()) {
        return std::unexpected(std::string("nothing to undo"));
    }
    auto made =
        set_current_image(*s.app, *s.engine, session, id, session.undo_stack.back(), session.undo_stack.size() > 1);
    if (made) {
        session.undo_stack.pop_back();  // the image it held is the current one now
    }
    return made;
}

void handle(worker_state & s, std::uint64_t id, const Request::Undo &) {
    s.set(status_state::working);
    if (auto undone = undo_step(s, id); !undone) {
        (void)emit_erased(*s.app, erased_failure(id, std::move(undone.error())));
    }
    s.answered();
    s.set(status_state::ready);
}

// Writes one picture for a save or an export: over dest, as the user asked, or with new_file_only as a new file
// under dest or its first free numbered name. The success answer that names the file is made before the file gets
// its name, so that once it has one, nothing that can fail comes before the answer; it is then sent. Failures are
// answered here too.
void write_one_file(worker_state & s, std::uint64_t id, const std::filesystem::path & dest, bool new_file_only,
                    const pixel_view & pixels, std::span<const std::uint8_t> icc_profile) {
    std::unique_ptr<ready_event> success;
    if (!new_file_only) {
        success      = prepare_export(*s.app, export_success(id, dest.string(), {dest.string()}));
        auto written = write_image_file(dest, pixels, icc_profile);
        if (!written) {
            (void)emit_export(*s.app, export_failure(id, could_not_save(dest, written.error())));
            return;
        }
        (void)success->send();
        return;
    }
    std::size_t n       = 0;
    auto        written = write_new_image_file(
        [&]() -> std::optional<std::filesystem::path> {
            if (n == max_numbered_names) {
                return std::nullopt;
            }
            std::filesystem::path name = numbered_path(dest, ++n);
            success = prepare_export(*s.app, export_success(id, name.string(), {name.string()}));
            return name;
        },
        pixels, icc_profile);
    if (!written) {
        (void)emit_export(*s.app, export_failure(id, could_not_save(dest, written.error())));
        return;
    }
    (void)success->send();
}

void handle(worker_state & s, std::uint64_t id, const Request::Save & r) {
    if (!s.session) {
        (void)emit_export(*s.app, export_failure(id, "no image open"));
        return;
    }
    write_one_file(s, id, r.dest, r.new_file_only, pixel_view_of(s.session->image), s.session->icc_profile);
}

void handle(worker_state & s, std::uint64_t id, const Request::Export & r) {
    if (!s.session) {
        (void)emit_export(*s.app, export_failure(id, "no image open"));
        return;
    }
    const ImageSession & session = *s.session;
    // A repeated index names the same instance: it makes one file, and the files are numbered by the distinct
    // indices in the order of first mention.
    const auto chosen = distinct_selection(r.indices, session.instances.size());
    if (!chosen) {
        (void)emit_export(*s.app, export_failure(id, chosen.error()));
        return;
    }
    if (!(r.separate && chosen->size() >= 2)) {
        auto cut = build_cutout(session.image, session.instances, *chosen, r.crop);
        if (!cut) {
            (void)emit_export(*s.app, export_failure(id, cut.error()));
            return;
        }
        write_one_file(s, id, r.dest, r.new_file_only, pixel_view_of(*cut), session.icc_profile);
        return;
    }
    // The numbered files are names the program makes up: each takes the first number past the last one written
    // that nothing has, so a name that is there (another writer's file, a link, a folder) is never replaced.
    const std::filesystem::path dest(r.dest);
    const std::string           where = std::to_string(chosen->size()) + " files in " + folder_of(dest).string();
    std::vector<std::string>    files;
    files.reserve(chosen->size());  // so that noting a file written allocates nothing
    std::unique_ptr<ready_event> success;
    std::size_t                  number = 0;
    for (std::size_t k = 0; k < chosen->size(); ++k) {
        const std::uint64_t position = (*chosen)[k];
        auto                cut      = build_cutout(session.image, session.instances, {&position, 1}, r.crop);
        if (!cut) {
            (void)emit_export(*s.app, export_failure(id, cut.error()));
            return;
        }
        const std::size_t first_number = number + 1;
        std::string       name_text;
        auto              written = write_new_image_file(
            [&]() -> std::optional<std::filesystem::path> {
                if (number - first_number + 1 == max_numbered_names) {
                    return std::nullopt;
                }
                std::filesystem::path name = separate_cutout_path(dest, ++number);
                name_text                  = name.string();
                // The last file's answer names every file: made before that file has a name.
                if (k + 1 == chosen->size()) {
                    std::vector<std::string> all = files;
                    all.push_back(name_text);
                    success = prepare_export(*s.app, export_success(id, where, std::move(all)));
                }
                return name;
            },
            pixel_view_of(*cut), session.icc_profile);
        if (!written) {
            (void)emit_export(*s.app, export_failure(id, could_not_save(separate_cutout_path(dest, first_number),
                                                                        written.error())));
            return;
        }
        files.push_back(std::move(name_text));
    }
    (void)success->send();
}

void handle(worker_state & s, std::uint64_t id, const Request::Copy & r) {
    if (!s.session) {
        (void)emit_export(*s.app, export_failure(id, "no image open"));
        return;
    }
    auto cut = build_cutout(s.session->image, s.session->instances, r.indices, true);
    if (!cut) {
        (void)emit_export(*s.app, export_failure(id, cut.error()));
        return;
    }
    auto copied = s.app->write_clipboard_image(cut->bytes, cut->width, cut->height);
    if (!copied) {
        (void)emit_export(*s.app, export_failure(id, "clipboard: " + copied.error()));
        return;
    }
    (void)emit_export(*s.app, export_success(id, "clipboard"));
}

// ---- batch ---------------------------------------------------------------------------------------------------

void handle(worker_state & s, std::uint64_t id, const Request::Batch & r) {
    s.set(status_state::working);
    if (!r.keep_open_image) {
        s.session.reset();
    }
    run_batch(*s.app, *s.engine, id, r);
    s.answered();
    s.set(status_state::ready);
}

// Reloads end the engine's life, so the loops take them before any handler runs.
void handle(worker_state &, std::uint64_t, const Request::Reload &) {
    support::fatal("a reload reached the request handlers");
}

// ---- the loops -------------------------------------------------------------------------------------------------

// Serves requests with a loaded engine. Returns true after a reload request (engine and session dropped, config
// replaced), false when the channel closed.
bool serve_with_engine(worker_state & s) {
    for (;;) {
        std::optional<Request> request = next_request(s);
        if (!request) {
            return false;
        }
        if (auto * reload = std::get_if<Request::Reload>(&request->value)) {
            s.config = std::move(reload->config);
            s.session.reset();
            s.engine.reset();
            return true;
        }
        const answer_form form = answer_form_of(*request);
        s.in_flight_event      = form.event;
        s.in_flight_id         = request->id;
        try {
            std::visit([&s, id = request->id](const auto & kind) { handle(s, id, kind); }, request->value);
        } catch (const std::bad_alloc &) {
            // Running out of memory fails this request alone: the handlers change the session only by steps that
            // allocate nothing, after sending the answer that tells of the change, so it is whole and what the page
            // was last told, and the next request is served. A request answered before memory ran out (in the
            // status change after its answer, say) is not answered again.
            if (!s.in_flight_event.empty()) {
                form.fail(*s.app, request->id, "out of memory");
                s.answered();
            }
            if (s.working) {
                s.set(status_state::ready);
            }
        }
        s.in_flight_event = {};
    }
}

// Loads the engine; running out of memory fails the load as any other cause does, and the status says so.
std::optional<std::string> load_engine_within_memory(worker_state & s) {
    try {
        return load_engine_with_fallback(s);
    } catch (const std::bad_alloc &) {
        s.engine.reset();
    }
    const std::string failure = "out of memory";
    set_status(*s.app, s.status, status_state::error, failure, std::nullopt);
    return failure;
}

void worker_loop(worker_state & s) {
    for (;;) {
        if (const auto failure = load_engine_within_memory(s)) {
            if (!serve_without_engine(s, *failure)) {
                return;
            }
            continue;
        }
        if (!serve_with_engine(s)) {
            return;
        }
    }
}

// fatal() is ending the thread (or an exception that no handler answers, turned into one), so nothing will serve
// the channel again: the status tells why, the request in flight and every queued one get their event's error
// instead of no answer at all, and later sends fail, which the shell answers "worker is not running". The engine
// and the session are not touched: their invariants may be broken. Nor is anything waited for that the frames of a
// parked thread may hold: the status and channel locks are only held while a value is copied in or out.
void answer_after_fatal(worker_state & s) noexcept {
    try {
        const std::string message(support::ending_message());
        set_status(*s.app, s.status, status_state::error, message, std::nullopt);
        if (!s.in_flight_event.empty()) {
            (void)emit_engine_error(*s.app, s.in_flight_event,
                                    EngineErrorPayload{.error = message, .id = s.in_flight_id});
        }
        if (s.pending) {
            if (const std::string_view event = answer_form_of(*s.pending).event; !event.empty()) {
                (void)emit_engine_error(*s.app, event, EngineErrorPayload{.error = message, .id = s.pending->id});
            }
        }
        for (const Request & queued : s.requests.close_and_take()) {
            if (const std::string_view event = answer_form_of(queued).event; !event.empty()) {
                (void)emit_engine_error(*s.app, event, EngineErrorPayload{.error = message, .id = queued.id});
            }
        }
    } catch (...) {
        // Out of memory while answering: the thread ends all the same, and the channel closes as it unwinds.
    }
}

}  // namespace

void run_worker_thread(app_handle_ptr app, EngineConfig config, request_receiver requests, SharedStatus status) {
    worker_state s{.app                 = std::move(app),
                   .config              = std::move(config),
                   .requests            = std::move(requests),
                   .status              = std::move(status),
                   .engine              = std::nullopt,
                   .session             = nullptr,
                   .in_flight_event     = {},
                   .in_flight_id        = 0,
                   .working             = false,
                   .load_failed_for_now = false,
                   .pending             = std::nullopt};
    {
        // Answers when fatal() ends the thread below: as its unwinding passes here, or before the thread parks at a
        // noexcept frame, holding the frames below (and the engine, the session and this state) for good.
        const support::fatal_end_notice answers([&s]() noexcept { answer_after_fatal(s); });
        support::fatal_on_exception([&s] { worker_loop(s); });
    }
    // Released in this order: the session, the engine, the status handle, the channel, the config, the handle.
    s.session.reset();
    s.engine.reset();
    s.status.reset();
    s.requests = request_receiver{};
    s.config   = EngineConfig{};
    s.app.reset();
}

}  // namespace app::worker
