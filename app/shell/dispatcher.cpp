#include "app/shell/dispatcher.h"

#include "app/mcp_setup.h"
#include "app/models_download.h"
#include "app/models_status.h"
#include "app/shell/onboarding.h"
#include "app/shell/update_check.h"
#include "support/text.h"
#include "support/json.h"
#include "support/os_error.h"
#include "support/thread.h"

#include <array>    // std::array
#include <utility>  // std::pair

namespace app {

// ---- replies ---------------------------------------------------------------------------------------------------

struct command_reply::state {
    std::mutex mutex;
    complete_fn complete;  // emptied by the first completion
};

command_reply::command_reply(complete_fn complete) : state_(std::make_shared<state>()) {
    state_->complete = std::move(complete);
}

void command_reply::resolve(std::string json_text) const {
    complete_fn complete;
    {
        std::lock_guard lock(state_->mutex);
        complete = std::move(state_->complete);
        state_->complete = nullptr;
    }
    if (complete) {
        complete(true, std::move(json_text));
    }
}

void command_reply::reject(std::string error_text) const {
    complete_fn complete;
    {
        std::lock_guard lock(state_->mutex);
        complete = std::move(state_->complete);
        state_->complete = nullptr;
    }
    if (complete) {
        complete(false, std::move(error_text));
    }
}

namespace {

// ---- gathering a command's inputs ------------------------------------------------------------------------------

// One invocation while its inputs are gathered. The first input that fails rejects the reply; the command then
// stops before any step of its own.
struct call {
    shell_context& shell;
    std::string_view name;
    bool is_bytes = false;
    std::optional<json> args;  // the arguments when they are a JSON object
    const command_reply& reply;
    std::vector<std::pair<std::string, std::string>> repeated_member_keys;  // (argument key, repeated key)

    std::shared_ptr<AppState> state() const {
        auto found = shell.state.get();
        if (!found) {
            reply.reject("state not managed for field `state` on command `" + std::string(name) +
                         "`. You must call `.manage()` before using this command");
        }
        return found;
    }

    void reject_arg(std::string_view key, const std::string& cause) const {
        reply.reject("invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + cause);
    }

    // The value under key, or a rejection for a bytes body or a missing key.
    const json* required(std::string_view key) const {
        if (is_bytes) {
            reject_arg(key, "command " + std::string(name) + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload");
            return nullptr;
        }
        if (args) {
            if (const auto it = args->find(key); it != args->end()) {
                return &*it;
            }
        }
        reject_arg(key, "command " + std::string(name) + " missing required key " + std::string(key));
        return nullptr;
    }

    template <class T>
    std::optional<T> arg(std::string_view key, std::expected<T, std::string> (*read)(const json&)) const {
        const json* value = required(key);
        if (!value) {
            return std::nullopt;
        }
        auto read_value = read(*value);
        if (!read_value) {
            reject_arg(key, read_value.error());
            return std::nullopt;
        }
        return std::move(*read_value);
    }

    // An optional text: absent, null, or arguments that are no object give none (the outer optional holds it).
    std::optional<std::optional<std::string>> optional_text(std::string_view key) const {
        if (is_bytes) {
            required(key);
            return std::nullopt;
        }
        if (!args) {
            return std::optional<std::string>();
        }
        const auto it = args->find(key);
        if (it == args->end() || it->is_null()) {
            return std::optional<std::string>();
        }
        if (!it->is_string()) {
            reject_arg(key, "invalid type: " + support::describe_json(*it) + ", expected a string");
            return std::nullopt;
        }
        return std::optional<std::string>(it->get<std::string>());
    }
};

std::string mismatch(const json& value, const char* expected) {
    return "invalid type: " + support::describe_json(value) + ", expected " + expected;
}

std::expected<std::string, std::string> read_text(const json& value) {
    if (!value.is_string()) {
        return std::unexpected(mismatch(value, "a string"));
    }
    return value.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_texts(const json& value) {
    if (!value.is_array()) {
        return std::unexpected(mismatch(value, "a sequence"));
    }
    std::vector<std::string> texts;
    for (const auto& item : value) {
        if (!item.is_string()) {
            return std::unexpected(mismatch(item, "a string"));
        }
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// The system's file calls see a path only up to its first NUL, while the worker reads the whole text (the extension
// that picks the decoder, for one): such a path would name two different files, so it is refused.
constexpr std::string_view path_with_nul = "a path must not hold a NUL character";

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

std::expected<std::string, std::string> read_path(const json& value) {
    auto text = read_text(value);
    if (text && holds_nul(*text)) {
        return std::unexpected(std::string(path_with_nul));
    }
    return text;
}

std::expected<std::vector<std::string>, std::string> read_paths(const json& value) {
    auto texts = read_texts(value);
    if (texts) {
        for (const auto& text : *texts) {
            if (holds_nul(text)) {
                return std::unexpected(std::string(path_with_nul));
            }
        }
    }
    return texts;
}

std::expected<std::vector<std::uint64_t>, std::string> read_indices(const json& value) {
    if (!value.is_array()) {
        return std::unexpected(mismatch(value, "a sequence"));
    }
    std::vector<std::uint64_t> indices;
    for (const auto& item : value) {
        if (item.is_number_integer() && !item.is_number_unsigned()) {
            return std::unexpected("invalid value: " + support::describe_json(item) + ", expected u64");
        }
        if (!item.is_number_unsigned()) {
            return std::unexpected(mismatch(item, "u64"));
        }
        indices.push_back(item.get<std::uint64_t>());
    }
    return indices;
}

std::expected<float, std::string> read_number(const json& value) {
    if (!value.is_number()) {
        return std::unexpected(mismatch(value, "f32"));
    }
    return static_cast<float>(value.get<double>());
}

std::expected<bool, std::string> read_boolean(const json& value) {
    if (!value.is_boolean()) {
        return std::unexpected(mismatch(value, "a boolean"));
    }
    return value.get<bool>();
}

// ---- worker requests -------------------------------------------------------------------------------------------

std::uint64_t take_request_id(AppState& state) {
    return state.next_request_id.fetch_add(1);
}

// Sends the request and answers its id, or "worker is not running" when the worker has ended (the id stays used).
void send_request(AppState& state, std::uint64_t id, Request request, const command_reply& reply) {
    if (!state.request_tx.send(std::move(request))) {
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

void get_status(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    const Status copy = read_status(state->status);
    c.reply.resolve(serialize_status(copy));
}

void settings_opened(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    state->telemetry->track("settings_open");
    c.reply.resolve("null");
}

void open_image(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    const auto path = c.arg("path", &read_path);
    if (!path) {
        return;
    }
    const auto id = take_request_id(*state);
    state->telemetry->track("open_image");
    send_request(*state, id, Request{Request::Open{*path, id}}, c.reply);
}

void segment_point(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    const auto x = c.arg("x", &read_number);
    if (!x) {
        return;
    }
    const auto y = c.arg("y", &read_number);
    if (!y) {
        return;
    }
    const auto id = take_request_id(*state);
    send_request(*state, id, Request{Request::Point{id, *x, *y}}, c.reply);
}

void segment_box(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    std::array<float, 4> box{};
    const std::array<const char*, 4> keys{"x", "y", "w", "h"};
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
    const auto id = take_request_id(*state);
    std::optional<std::string> prompt = *text ? trimmed_or_none(**text) : std::nullopt;
    send_request(*state, id, Request{Request::Box{std::move(prompt), id, box[0], box[1], box[2], box[3]}}, c.reply);
}

void segment_text(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    const auto text = c.arg("text", &read_text);
    if (!text) {
        return;
    }
    auto prompt = trimmed_or_none(*text);
    if (!prompt) {
        c.reply.reject("empty prompt");
        return;
    }
    state->telemetry->track("segment_text");
    const auto id = take_request_id(*state);
    send_request(*state, id, Request{Request::Text{std::move(*prompt), id}}, c.reply);
}

void erase_selected(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    auto indices = c.arg("indices", &read_indices);
    if (!indices) {
        return;
    }
    if (indices->empty()) {
        c.reply.reject("nothing selected");
        return;
    }
    const auto id = take_request_id(*state);
    send_request(*state, id, Request{Request::Erase{std::move(*indices), id}}, c.reply);
}

void undo_erase(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    const auto id = take_request_id(*state);
    send_request(*state, id, Request{Request::Undo{id}}, c.reply);
}

void save_image(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    const auto dest = c.arg("dest", &read_path);
    if (!dest) {
        return;
    }
    const auto id = take_request_id(*state);
    send_request(*state, id, Request{Request::Save{*dest, id}}, c.reply);
}

void export_cutout(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    auto indices = c.arg("indices", &read_indices);
    if (!indices) {
        return;
    }
    auto dest = c.arg("dest", &read_path);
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
    const auto id = take_request_id(*state);
    state->telemetry->track("export_cutout");
    send_request(*state, id, Request{Request::Export{std::move(*indices), std::move(*dest), id, *crop, *separate}},
                 c.reply);
}

void copy_cutout(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    auto indices = c.arg("indices", &read_indices);
    if (!indices) {
        return;
    }
    const auto id = take_request_id(*state);
    send_request(*state, id, Request{Request::Copy{std::move(*indices), id}}, c.reply);
}

void batch_run(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    const auto paths = c.arg("paths", &read_paths);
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
    if (*out_dir && holds_nul(**out_dir)) {
        c.reject_arg("outDir", std::string(path_with_nul));
        return;
    }
    auto prompt = trimmed_or_none(*text);
    if (!prompt) {
        c.reply.reject("empty prompt");
        return;
    }
    state->telemetry->track_value("batch_run", static_cast<double>(paths->size()));
    if (paths->empty()) {
        c.reply.reject("no files given");
        return;
    }
    auto flag = std::make_shared<std::atomic_bool>(false);
    {
        std::lock_guard lock(state->batch_cancel_mutex);
        state->batch_cancel_flag = flag;  // an earlier batch keeps its own flag, unraised
    }
    const auto id = take_request_id(*state);
    Request::Batch batch;
    batch.paths.assign(paths->begin(), paths->end());
    batch.text = std::move(*prompt);
    if (*out_dir) {
        batch.out_dir = std::filesystem::path(**out_dir);
    }
    batch.cancel = std::move(flag);
    batch.id = id;
    send_request(*state, id, Request{std::move(batch)}, c.reply);
}

// Raises the flag held in a cancel slot, if there is one; the flag stays in its slot.
void raise_cancel_flag(std::mutex& slot_mutex, const cancel_flag& slot) {
    std::lock_guard lock(slot_mutex);
    if (slot) {
        slot->store(true);
    }
}

void batch_cancel(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    raise_cancel_flag(state->batch_cancel_mutex, state->batch_cancel_flag);
    c.reply.resolve("null");
}

// ---- settings --------------------------------------------------------------------------------------------------

void get_settings(const call& c) {
    c.reply.resolve(settings_to_json(load_settings(c.shell.host->app_data_dir())));
}

std::expected<Settings, std::string> read_settings(const json& value) {
    return settings_from_json(value);
}

void set_settings(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    const auto settings = c.arg("settings", &read_settings);
    if (!settings) {
        return;
    }
    // A key of the record given twice is as invalid here as in the file.
    for (const auto& [member, key] : c.repeated_member_keys) {
        if (member == "settings" && (key == "gpu" || key == "analytics" || key == "checkUpdates")) {
            c.reject_arg("settings", "duplicate field `" + key + "`");
            return;
        }
    }
    state->telemetry->set_analytics(settings->analytics);
    if (auto saved = save_settings(c.shell.host->app_data_dir(), *settings); !saved) {
        c.reply.reject(saved.error());
        return;
    }
    bool gpu_changed = false;
    {
        std::lock_guard lock(state->settings_mutex);
        gpu_changed = state->settings.gpu != settings->gpu;
        state->settings = *settings;
    }
    if (gpu_changed) {
        if (auto reloaded = reload_engine(*c.shell.host, *state); !reloaded) {
            c.reply.reject(reloaded.error());
            return;
        }
    }
    c.reply.resolve("null");
}

// ---- models ----------------------------------------------------------------------------------------------------

void download_models_task(const shell_host_ptr& host, const std::shared_ptr<AppState>& state,
                          const cancel_flag& flag) {
    const auto done = download_models(models_dir(host->app_local_data_dir()), state->model_origin, *flag,
                                      [&host](std::uint64_t received, std::uint64_t total) {
                                          (void)host->emit("model:progress", model_progress_json(received, total));
                                      });
    {
        std::lock_guard lock(state->download_cancel_mutex);
        state->download_cancel_flag.reset();  // before anything is reported, so a new download may start
    }
    if (done) {
        (void)reload_engine(*host, *state);
        (void)host->emit("model:done", "{}");
        return;
    }
    (void)host->emit("model:error", model_error_json(done.error()));
}

void download_model(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    auto flag = std::make_shared<std::atomic_bool>(false);
    {
        std::lock_guard lock(state->download_cancel_mutex);
        if (state->download_cancel_flag) {
            c.reply.reject("a download is already in progress");
            return;
        }
        state->download_cancel_flag = flag;
    }
    state->telemetry->track("model_download");
    auto started = support::spawn_detached("download", 0, [host = c.shell.host, state, flag] {
        download_models_task(host, state, flag);
    });
    if (!started) {
        // No task will ever empty the slot: do it here, or every later download would be refused.
        std::lock_guard lock(state->download_cancel_mutex);
        state->download_cancel_flag.reset();
        c.reply.reject("could not start the download: " + started.error());
        return;
    }
    c.reply.resolve("null");
}

void cancel_download(const call& c) {
    const auto state = c.state();
    if (!state) {
        return;
    }
    raise_cancel_flag(state->download_cancel_mutex, state->download_cancel_flag);
    c.reply.resolve("null");
}

void model_status_command(const call& c) {
    const auto status = model_status(models_dir(c.shell.host->app_local_data_dir()));
    if (!status) {
        c.reply.reject(status.error());
        return;
    }
    c.reply.resolve(model_status_json(*status));
}

// ---- updates ---------------------------------------------------------------------------------------------------

void check_updates(const call& c) {
    const std::string base = c.shell.services.api_base ? c.shell.services.api_base() : std::string();
    const std::string version = c.shell.host->version_text();
    const command_reply reply = c.reply;
    auto started = support::spawn_detached("update-check", 0, [base, version, reply] {
        const auto result = check_for_update(base, version);
        if (!result) {
            reply.reject(result.error());
            return;
        }
        reply.resolve(update_check_result_json(*result));
    });
    if (!started) {
        c.reply.reject("could not start the update check: " + started.error());
    }
}

void open_update_url(const call& c) {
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

mcp_places places_of(shell_host& host) {
    return mcp_places{host.executable_dir(), host.user_config_base()};
}

void mcp_info(const call& c) {
    c.reply.resolve(mcp_info_json(places_of(*c.shell.host)));
}

void answer(const call& c, const std::expected<void, std::string>& done) {
    if (!done) {
        c.reply.reject(done.error());
        return;
    }
    c.reply.resolve("null");
}

void mcp_add_claude_command(const call& c) {
    answer(c, mcp_add_claude(places_of(*c.shell.host)));
}

void mcp_remove_claude_command(const call& c) {
    answer(c, mcp_remove_claude(places_of(*c.shell.host)));
}

void onboarded(const call& c) {
    c.reply.resolve(is_onboarded(c.shell.host->app_data_dir()) ? "true" : "false");
}

void set_onboarded_command(const call& c) {
    const auto on = c.arg("on", &read_boolean);
    if (!on) {
        return;
    }
    answer(c, set_onboarded(c.shell.host->app_data_dir(), *on));
}

using command_fn = void (*)(const call&);

constexpr std::array<std::pair<std::string_view, command_fn>, 25> commands{{
    {"get_status", &get_status},
    {"settings_opened", &settings_opened},
    {"open_image", &open_image},
    {"segment_point", &segment_point},
    {"segment_box", &segment_box},
    {"segment_text", &segment_text},
    {"erase_selected", &erase_selected},
    {"undo_erase", &undo_erase},
    {"save_image", &save_image},
    {"export_cutout", &export_cutout},
    {"copy_cutout", &copy_cutout},
    {"batch_run", &batch_run},
    {"batch_cancel", &batch_cancel},
    {"get_settings", &get_settings},
    {"set_settings", &set_settings},
    {"download_model", &download_model},
    {"cancel_download", &cancel_download},
    {"model_status", &model_status_command},
    {"check_updates", &check_updates},
    {"open_update_url", &open_update_url},
    {"mcp_info", &mcp_info},
    {"mcp_add_claude", &mcp_add_claude_command},
    {"mcp_remove_claude", &mcp_remove_claude_command},
    {"onboarded", &onboarded},
    {"set_onboarded", &set_onboarded_command},
}};

}  // namespace

bool invoke_handler(shell_context& shell, std::string_view name, const std::optional<std::string>& args_json,
                    const command_reply& reply) {
    command_fn command = nullptr;
    for (const auto& [command_name, fn] : commands) {
        if (command_name == name) {
            command = fn;
            break;
        }
    }
    if (!command) {
        return false;
    }
    call c{shell, name, !args_json.has_value(), std::nullopt, reply, {}};
    if (args_json) {
        if (auto parsed = support::parse_json(*args_json); parsed && parsed->value.is_object()) {
            c.args = std::move(parsed->value);
            c.repeated_member_keys = std::move(parsed->repeated_member_keys);
        }
    }
    command(c);
    return true;
}

}  // namespace app
