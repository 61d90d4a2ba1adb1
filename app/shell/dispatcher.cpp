#include "app/shell/dispatcher.h"

#include "app/shell/background_task.h"
#include "app/shell/command_args.h"
#include "app/shell/mcp_setup.h"
#include "app/shell/models_download.h"
#include "app/shell/models_status.h"
#include "app/shell/onboarding.h"
#include "app/shell/update_check.h"
#include "support/fatal.h"
#include "support/json.h"
#include "support/text.h"
#include "support/os_error.h"
#include "support/thread.h"

#include <array>    // std::array
#include <new>      // std::bad_alloc
#include <utility>  // std::pair

namespace app::shell {

// ---- replies ---------------------------------------------------------------------------------------------------

struct command_reply::state {
    std::mutex  mutex;
    complete_fn complete;  // emptied by the first completion

    // The last copy is gone unanswered (a command's thread ended early, say): the call is rejected rather than left
    // waiting for good. On a thread that fatal() is ending, its message says why.
    ~state() {
        if (!complete) {
            return;
        }
        const std::string_view ending = support::ending_message();
        try {
            complete(false, ending.empty() ? std::string("command ended without a reply") : std::string(ending));
        } catch (...) {
            // Out of memory while answering: nothing more can be done here.
        }
    }
};

command_reply::command_reply(complete_fn complete) : state_(std::make_shared<state>()) {
    state_->complete = std::move(complete);
}

namespace {

// The answer goes out once whatever happens: a completion that finds no memory for its text has answered nothing,
// and the short rejection may still fit (if not, the call stays unanswered; nothing more can be done).
void complete_once(const command_reply::complete_fn & complete, bool ok, std::string text) {
    try {
        complete(ok, std::move(text));
    } catch (const std::bad_alloc &) {
        complete(false, std::string("out of memory"));
    }
}

}  // namespace

void command_reply::resolve(std::string json_text) const {
    complete_fn complete;
    {
        std::lock_guard lock(state_->mutex);
        complete         = std::move(state_->complete);
        state_->complete = nullptr;
    }
    if (complete) {
        complete_once(complete, true, std::move(json_text));
    }
}

void command_reply::reject(std::string error_text) const {
    complete_fn complete;
    {
        std::lock_guard lock(state_->mutex);
        complete         = std::move(state_->complete);
        state_->complete = nullptr;
    }
    if (complete) {
        complete_once(complete, false, std::move(error_text));
    }
}

namespace {

// ---- worker requests -------------------------------------------------------------------------------------------

// Sends the request under the next id and answers that id, or "worker is not running" when the worker has ended (the
// id stays used).
void send_request(AppState & state, worker::Request::kind kind, const command_reply & reply) {
    const std::uint64_t id = state.next_request_id.fetch_add(1);
    if (!state.request_tx.send(worker::Request{std::move(kind), id})) {
        reply.reject("worker is not running");
        return;
    }
    reply.resolve(std::to_string(id));
}

std::optional<std::string> trimmed_or_none(std::string_view text) {
    const auto trimmed = support::trim_white_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

void get_status(const command_call & c) {
    const worker::Status copy = read_status(c.state->status);
    c.reply.resolve(worker::serialize_status(copy));
}

void settings_opened(const command_call & c) {
    c.state->telemetry->track("settings_open");
    c.reply.resolve("null");
}

void open_image(const command_call & c) {
    const auto path = c.arg("path", &read_path);
    if (!path) {
        return;
    }
    c.state->telemetry->track("open_image");
    send_request(*c.state, worker::Request::Open{*path}, c.reply);
}

void segment_point(const command_call & c) {
    const auto x = c.arg("x", &read_number);
    if (!x) {
        return;
    }
    const auto y = c.arg("y", &read_number);
    if (!y) {
        return;
    }
    send_request(*c.state, worker::Request::Point{*x, *y}, c.reply);
}

void segment_box(const command_call & c) {
    std::array<float, 4>              box{};
    const std::array<const char *, 4> keys{"x", "y", "w", "h"};
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto value = c.arg(keys[i], &read_number);
        if (!value) {
            return;
        }
        box[i] = *value;
    }
    const auto text = c.optional_text("text");
    if (!text) {
        return;
    }
    std::optional<std::string> prompt = *text ? trimmed_or_none(**text) : std::nullopt;
    send_request(*c.state, worker::Request::Box{std::move(prompt), box[0], box[1], box[2], box[3]}, c.reply);
}

void segment_text(const command_call & c) {
    const auto text = c.arg("text", &read_text);
    if (!text) {
        return;
    }
    auto prompt = trimmed_or_none(*text);
    if (!prompt) {
        c.reply.reject("empty prompt");
        return;
    }
    c.state->telemetry->track("segment_text");
    send_request(*c.state, worker::Request::Text{std::move(*prompt)}, c.reply);
}

void erase_selected(const command_call & c) {
    auto indices = c.arg("indices", &read_indices);
    if (!indices) {
        return;
    }
    if (indices->empty()) {
        c.reply.reject("nothing selected");
        return;
    }
    send_request(*c.state, worker::Request::Erase{std::move(*indices)}, c.reply);
}

void undo_erase(const command_call & c) {
    send_request(*c.state, worker::Request::Undo{}, c.reply);
}

void save_image(const command_call & c) {
    const auto dest = c.arg("dest", &read_absolute_path);
    if (!dest) {
        return;
    }
    send_request(*c.state, worker::Request::Save{*dest}, c.reply);
}

void export_cutout(const command_call & c) {
    auto indices = c.arg("indices", &read_indices);
    if (!indices) {
        return;
    }
    auto dest = c.arg("dest", &read_absolute_path);
    if (!dest) {
        return;
    }
    const auto crop = c.arg("crop", &read_boolean);
    if (!crop) {
        return;
    }
    const auto separate = c.arg("separate", &read_boolean);
    if (!separate) {
        return;
    }
    c.state->telemetry->track("export_cutout");
    send_request(*c.state, worker::Request::Export{std::move(*indices), dest->string(), *crop, *separate}, c.reply);
}

void copy_cutout(const command_call & c) {
    auto indices = c.arg("indices", &read_indices);
    if (!indices) {
        return;
    }
    send_request(*c.state, worker::Request::Copy{std::move(*indices)}, c.reply);
}

void batch_run(const command_call & c) {
    auto paths = c.arg("paths", &read_paths);
    if (!paths) {
        return;
    }
    const auto text = c.arg("text", &read_text);
    if (!text) {
        return;
    }
    const auto out_dir = c.optional_text("outDir");
    if (!out_dir) {
        return;
    }
    // An empty folder means none was chosen: each result goes beside its photo.
    const bool                           has_out_dir = *out_dir && !(*out_dir)->empty();
    std::optional<std::filesystem::path> out_dir_path;
    if (has_out_dir) {
        auto dir = absolute_path(**out_dir);
        if (!dir) {
            c.reject_arg("outDir", dir.error());
            return;
        }
        out_dir_path = std::move(*dir);
    }
    auto prompt = trimmed_or_none(*text);
    if (!prompt) {
        c.reply.reject("empty prompt");
        return;
    }
    c.state->telemetry->track_value("batch_run", static_cast<double>(paths->size()));
    if (paths->empty()) {
        c.reply.reject("no files given");
        return;
    }
    auto flag = std::make_shared<std::atomic_bool>(false);
    {
        std::lock_guard lock(c.state->batch_cancel_mutex);
        c.state->batch_cancel_flag = flag;  // an earlier batch keeps its own flag, unraised
    }
    worker::Request::Batch batch;
    batch.paths   = std::move(*paths);
    batch.text    = std::move(*prompt);
    batch.out_dir = std::move(out_dir_path);
    batch.cancel  = std::move(flag);
    send_request(*c.state, std::move(batch), c.reply);
}

// Raises the flag held in a cancel slot, if there is one; the flag stays in its slot.
void raise_cancel_flag(std::mutex & slot_mutex, const worker::cancel_flag & slot) {
    std::lock_guard lock(slot_mutex);
    if (slot) {
        slot->store(true);
    }
}

void batch_cancel(const command_call & c) {
    raise_cancel_flag(c.state->batch_cancel_mutex, c.state->batch_cancel_flag);
    c.reply.resolve("null");
}

// ---- settings --------------------------------------------------------------------------------------------------

// The stored settings, and whether the GPU setting decides the engine's device at all ($ZORVIK_CPU keeps it on the
// CPU whatever is stored): the page asks before a change that reloads the engine, and only then.
void get_settings(const command_call & c) {
    const Settings stored = load_settings(c.shell.host->app_data_dir());
    Settings       gpu_on;
    Settings       gpu_off;
    gpu_on.gpu                     = "auto";
    gpu_off.gpu                    = "off";
    const bool gpu_setting_applies = engine_device(gpu_on) != engine_device(gpu_off);
    c.reply.resolve(support::object_writer(support::object_writer::layout::compact)
                        .optional_string("gpu", stored.gpu)
                        .optional_boolean("analytics", stored.analytics)
                        .optional_boolean("checkUpdates", stored.check_updates)
                        .boolean("gpuSettingApplies", gpu_setting_applies)
                        .finish());
}

std::expected<Settings, std::string> read_settings(const json & value) {
    return settings_from_json(value);
}

void set_settings(const command_call & c) {
    const auto settings = c.arg("settings", &read_settings);
    if (!settings) {
        return;
    }
    // A key of the record given twice is as invalid here as in the file.
    for (const auto & [member, key] : c.repeated_member_keys) {
        if (member == "settings" && (key == "gpu" || key == "analytics" || key == "checkUpdates")) {
            c.reject_arg("settings", "duplicate field `" + key + "`");
            return;
        }
    }
    c.state->telemetry->set_analytics(settings->analytics);
    if (auto saved = save_settings(c.shell.host->app_data_dir(), *settings); !saved) {
        c.reply.reject(saved.error());
        return;
    }
    // Only a change of the device the engine would run on reloads it: a reload drops the open photo and its history.
    bool device_changed = false;
    {
        std::lock_guard lock(c.state->settings_mutex);
        device_changed    = engine_device(c.state->settings) != engine_device(*settings);
        c.state->settings = *settings;
    }
    if (device_changed) {
        if (auto reloaded = reload_engine(*c.shell.host, *c.state); !reloaded) {
            c.reply.reject(reloaded.error());
            return;
        }
    }
    c.reply.resolve("null");
}

// ---- models ----------------------------------------------------------------------------------------------------

// Empties the download slot if it still holds this download's flag (a later download's stays).
void release_download_slot(AppState & state, const worker::cancel_flag & flag) noexcept {
    std::lock_guard lock(state.download_cancel_mutex);
    if (state.download_cancel_flag == flag) {
        state.download_cancel_flag.reset();
    }
}

void download_models_task(const shell_host_ptr & host, const std::shared_ptr<AppState> & state,
                          const worker::cancel_flag & flag) {
    const auto done = download_models(models_dir(host->app_local_data_dir()), state->model_origin, *flag,
                                      [&host](std::uint64_t received, std::uint64_t total) {
                                          (void)host->emit("model:progress", model_progress_json(received, total));
                                      });
    release_download_slot(*state, flag);  // before anything is reported, so a new download may start
    if (done) {
        // An engine that runs has its networks already, and a reload would drop the open photo with erases the user
        // may not have saved: the downloaded files are then taken at the next start. One that could not load gets
        // them now.
        const std::string engine_state = worker::read_status(state->status).state;
        const bool        running      = engine_state == "ready" || engine_state == "working";
        const bool        reloaded     = !running && reload_engine(*host, *state).has_value();
        (void)host->emit("model:done", reloaded ? R"({"engineReloaded":true})" : R"({"engineReloaded":false})");
        return;
    }
    (void)host->emit("model:error", model_error_json(done.error()));
}

void download_model(const command_call & c) {
    auto flag = std::make_shared<std::atomic_bool>(false);
    {
        std::lock_guard lock(c.state->download_cancel_mutex);
        if (c.state->download_cancel_flag) {
            c.reply.reject("a download is already in progress");
            return;
        }
        c.state->download_cancel_flag = flag;
    }
    // Until its thread runs, nothing else will empty the slot: a failure to start it (out of memory included)
    // empties it here, or every later download would be refused.
    std::expected<void, std::string> started;
    try {
        c.state->telemetry->track("model_download");
        started = support::spawn_detached("download", 0, [host = c.shell.host, state = c.state, flag] {
            // A task that ends early still frees the slot, or every later download would be refused, and still
            // reports, or the page would show a download in progress for good.
            run_background_task([&] { download_models_task(host, state, flag); },
                                [&](std::string_view message) {
                                    release_download_slot(*state, flag);
                                    (void)host->emit("model:error", model_error_json(message));
                                });
        });
    } catch (...) {
        release_download_slot(*c.state, flag);
        throw;
    }
    if (!started) {
        release_download_slot(*c.state, flag);
        c.reply.reject("could not start the download: " + started.error());
        return;
    }
    c.reply.resolve("null");
}

void cancel_download(const command_call & c) {
    raise_cancel_flag(c.state->download_cancel_mutex, c.state->download_cancel_flag);
    c.reply.resolve("null");
}

void model_status_command(const command_call & c) {
    const auto status = model_status(models_dir(c.shell.host->app_local_data_dir()));
    if (!status) {
        c.reply.reject(status.error());
        return;
    }
    c.reply.resolve(model_status_json(*status));
}

// ---- updates ---------------------------------------------------------------------------------------------------

void check_updates(const command_call & c) {
    const std::string   base    = c.shell.services.api_base ? c.shell.services.api_base() : std::string();
    const std::string   version = c.shell.host->version_text();
    const command_reply reply   = c.reply;
    auto                started = support::spawn_detached("update-check", 0, [base, version, reply] {
        run_background_task(
            [&] {
                const auto result = check_for_update(base, version);
                if (!result) {
                    reply.reject(result.error());
                    return;
                }
                reply.resolve(update_check_result_json(*result));
            },
            [&](std::string_view message) { reply.reject(std::string(message)); });
    });
    if (!started) {
        c.reply.reject("could not start the update check: " + started.error());
    }
}

void open_update_url(const command_call & c) {
    const auto url = c.arg("url", &read_text);
    if (!url) {
        return;
    }
    if (!is_openable_update_url(*url)) {
        c.reply.reject("refusing to open a non-https url");
        return;
    }
    if (auto opened = c.shell.host->open_url(*url); !opened) {
        c.reply.reject("could not open the browser: " + opened.error());
        return;
    }
    c.reply.resolve("null");
}

// ---- MCP set-up and onboarding ---------------------------------------------------------------------------------

mcp_places places_of(shell_host & host) {
    return mcp_places{host.executable_dir(), host.user_config_base()};
}

void mcp_info(const command_call & c) {
    c.reply.resolve(mcp_info_json(places_of(*c.shell.host)));
}

void answer(const command_call & c, const std::expected<void, std::string> & done) {
    if (!done) {
        c.reply.reject(done.error());
        return;
    }
    c.reply.resolve("null");
}

void mcp_add_claude_command(const command_call & c) {
    answer(c, mcp_add_claude(places_of(*c.shell.host)));
}

void mcp_remove_claude_command(const command_call & c) {
    answer(c, mcp_remove_claude(places_of(*c.shell.host)));
}

void onboarded(const command_call & c) {
    c.reply.resolve(is_onboarded(c.shell.host->app_data_dir()) ? "true" : "false");
}

void set_onboarded_command(const command_call & c) {
    const auto on = c.arg("on", &read_boolean);
    if (!on) {
        return;
    }
    answer(c, set_onboarded(c.shell.host->app_data_dir(), *on));
}

// ---- closing the window ----------------------------------------------------------------------------------------

void ask_before_close(const command_call & c) {
    const auto ask = c.arg("ask", &read_boolean);
    if (!ask) {
        return;
    }
    c.shell.host->ask_before_close(*ask);
    c.reply.resolve("null");
}

void answer_close(const command_call & c) {
    const auto close = c.arg("close", &read_boolean);
    if (!close) {
        return;
    }
    answer(c, c.shell.host->answer_close_request(*close));
}

using command_fn = void (*)(const command_call &);

// What a command needs before its arguments are read: the managed state is looked up first, and a command that
// needs it does not run without it.
enum class needs { nothing, state };

struct command_entry {
    std::string_view name;
    command_fn       fn;
    needs            inputs;
};

constexpr std::array<command_entry, 27> commands{{
    {"get_status", &get_status, needs::state},
    {"settings_opened", &settings_opened, needs::state},
    {"open_image", &open_image, needs::state},
    {"segment_point", &segment_point, needs::state},
    {"segment_box", &segment_box, needs::state},
    {"segment_text", &segment_text, needs::state},
    {"erase_selected", &erase_selected, needs::state},
    {"undo_erase", &undo_erase, needs::state},
    {"save_image", &save_image, needs::state},
    {"export_cutout", &export_cutout, needs::state},
    {"copy_cutout", &copy_cutout, needs::state},
    {"batch_run", &batch_run, needs::state},
    {"batch_cancel", &batch_cancel, needs::state},
    {"get_settings", &get_settings, needs::nothing},
    {"set_settings", &set_settings, needs::state},
    {"download_model", &download_model, needs::state},
    {"cancel_download", &cancel_download, needs::state},
    {"model_status", &model_status_command, needs::nothing},
    {"check_updates", &check_updates, needs::nothing},
    {"open_update_url", &open_update_url, needs::nothing},
    {"mcp_info", &mcp_info, needs::nothing},
    {"mcp_add_claude", &mcp_add_claude_command, needs::nothing},
    {"mcp_remove_claude", &mcp_remove_claude_command, needs::nothing},
    {"onboarded", &onboarded, needs::nothing},
    {"set_onboarded", &set_onboarded_command, needs::nothing},
    {"ask_before_close", &ask_before_close, needs::nothing},
    {"answer_close", &answer_close, needs::nothing},
}};

void run_command(shell_context & shell, const command_entry & command, const std::optional<std::string> & args_json,
                 const command_reply & reply) {
    command_call c{shell, command.name, !args_json.has_value(), std::nullopt, reply, {}, nullptr};
    if (args_json) {
        auto parsed = support::parse_json(*args_json);
        if (!parsed) {
            // Nothing of the command runs on arguments that cannot be read: too deep to read safely, or no JSON.
            reply.reject("invalid args for command `" + std::string(command.name) + "`: " + parsed.error());
            return;
        }
        if (parsed->value.is_object()) {
            c.args                 = std::move(parsed->value);
            c.repeated_member_keys = std::move(parsed->repeated_member_keys);
        }
    }
    if (command.inputs == needs::state) {
        c.state = c.managed_state();
        if (!c.state) {
            return;
        }
    }
    command.fn(c);
}

}  // namespace

bool invoke_handler(shell_context & shell, std::string_view name, const std::optional<std::string> & args_json,
                    const command_reply & reply) {
    const command_entry * command = nullptr;
    for (const auto & entry : commands) {
        if (entry.name == name) {
            command = &entry;
            break;
        }
    }
    if (!command) {
        return false;
    }
    // A command that runs short of memory fails alone, as any request does, and the window goes on.
    try {
        run_command(shell, *command, args_json, reply);
    } catch (const std::bad_alloc &) {
        reply.reject("out of memory");
    }
    return true;
}

}  // namespace app::shell
