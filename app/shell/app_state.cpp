/*
 * Sets up the shell's shared state and decides which models and device the engine uses. setup_app
 * loads the settings, derives the configuration, starts telemetry and the worker thread, then
 * registers an AppState that holds the sending end of the worker's channel. Later, reload_engine
 * derives a fresh configuration from the settings in that state and sends it down the same
 * channel. The configuration is computed anew each time, so changes in the environment or the
 * model folder take effect at the next reload.
 */
#include "app/shell/app_state.h"

#include "app/shell/models.h"
#include "support/fatal.h"
#include "support/thread.h"

#include <cstdlib>     // std::getenv
#include <sys/stat.h>  // stat

namespace app::shell {

// The test and the store happen under one lock, so of two racing registrations exactly one gets
// true.
bool managed_state::manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    if (state_) {
        return false;
    }
    state_ = std::move(state);
    return true;
}

// Returns a shared owner, so the state stays alive for the caller after the lock is released.
std::shared_ptr<AppState> managed_state::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::filesystem::path dev_model_dir() {
    return ZORVIK_DEV_MODEL_DIR;
}

// Stops at the first catalogue file that is absent or differs in size; a half-finished download
// therefore does not count as a model folder.
static bool all_catalogue_files_present(const std::filesystem::path & folder) {
    for (const auto & entry : model_catalogue) {
        if (!model_file_present(folder, entry.file_name, entry.file_size)) {
            return false;
        }
    }
    return true;
}

static std::filesystem::path choose_model_dir(shell_host & host) {
    if (const char * env = std::getenv("ZORVIK_MODEL_DIR")) {
        return env;  // taken as it is: even empty, even a folder that does not exist
    }
    const auto folder = models_dir(host.app_local_data_dir());
    if (folder && all_catalogue_files_present(*folder)) {
        return *folder;
    }
    return dev_model_dir();
}

engine::Device engine_device(const Settings & settings) {
    // Only the variable's presence counts: ZORVIK_CPU set to "0" or to nothing still selects the
    // CPU.
    if (settings.gpu == "off" || std::getenv("ZORVIK_CPU") != nullptr) {
        return engine::Device::Cpu;
    }
    return engine::Device::WebGpu;
}

worker::EngineConfig engine_config(shell_host & host, const Settings & settings) {
    worker::EngineConfig config;
    config.model_dir = choose_model_dir(host);
    struct stat info{};
    // One file stands for the whole half-precision set, and only its existence is tested, not its
    // size. With an empty model_dir the name is looked up in the current directory.
    config.fp16   = ::stat((config.model_dir / "sam3_image_encoder_fp16.onnx").c_str(), &info) == 0;
    config.device = engine_device(settings);
    return config;
}

void setup_app(shell_context & shell) {
    const shell_host_ptr        host     = shell.host;
    Settings                    settings = load_settings(host->app_data_dir());
    worker::EngineConfig        config   = engine_config(*host, settings);
    // Without a config folder telemetry still starts, with an empty path.
    const std::filesystem::path data_dir = host->app_data_dir().value_or(std::filesystem::path());
    const std::string           version  = host->version_text();
    std::unique_ptr<usage_sink> usage    = shell.services.start_telemetry(data_dir, settings.analytics, version);
    usage->track("app_open");

    auto [request_tx, request_rx] = worker::make_request_channel();
    worker::SharedStatus status   = worker::make_shared_status();

    // Copied out of shell so that the detached thread holds its own callable and never refers back
    // to shell. The receiver moves into the thread, while status is copied, because the state
    // below needs it too.
    auto worker_body = shell.services.worker_body;
    // Named, so that a report, and a tool that picks a thread by name, can tell it from the main thread.
    auto started =
        support::spawn_detached("worker", 2 * 1024 * 1024,
                                [worker_body, host, config = std::move(config), rx = std::move(request_rx),
                                 status]() mutable { worker_body(host, std::move(config), std::move(rx), status); });
    if (!started) {
        support::fatal("failed to spawn thread: " + started.error());
    }

    auto state          = std::make_shared<AppState>();
    state->request_tx   = std::move(request_tx);
    state->status       = std::move(status);
    state->telemetry    = std::move(usage);
    state->settings     = std::move(settings);
    state->model_origin = shell.services.model_origin;
    // A state registered earlier stays; dropping this one closes its channel, so its worker thread ends.
    shell.state.manage(std::move(state));
}

std::expected<void, std::string> reload_engine(shell_host & host, AppState & state) {
    Settings settings;
    {
        // The lock covers only the copy; engine_config reads the disk, and that happens after the
        // lock is released.
        std::lock_guard lock(state.settings_mutex);
        settings = state.settings;
    }
    if (!state.request_tx.send(worker::Request{worker::Request::Reload{engine_config(host, settings)}})) {
        return std::unexpected(std::string("worker is not running"));
    }
    return {};
}

}  // namespace app::shell
