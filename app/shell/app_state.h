// The shell's managed state and its set-up: AppState, the usage-event sink, the engine configuration, and the
// set-up hook that loads the settings, starts telemetry and the image worker, and registers AppState.
//
//     app::shell::shell_context shell{host, app::shell::shell_services{...}};
//     app::shell::setup_app(shell);                                   // once, on the main thread, when the window exists
//     std::shared_ptr<app::shell::AppState> state = shell.state.get();
#pragma once

#include "app/shell/host.h"
#include "app/shell/settings.h"
#include "app/worker/request.h"
#include "app/worker/status.h"

#include <atomic>       // std::atomic
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <expected>     // std::expected
#include <functional>   // std::function
#include <memory>       // std::shared_ptr, std::unique_ptr
#include <mutex>        // std::mutex
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace app::shell {

// Where usage events go: the program's telemetry handle, or a recorder in the tests. Every call returns at once
// except shutdown, which waits a fixed 400 ms.
class usage_sink {
public:
    virtual ~usage_sink()                                         = default;
    virtual void track(std::string_view name)                     = 0;
    virtual void track_value(std::string_view name, double value) = 0;
    virtual void set_analytics(std::optional<bool> analytics)     = 0;
    virtual void shutdown()                                       = 0;
};

// The application's shared state, built once by setup_app and kept until the process ends. Each mutex guards the
// one value after it and is held only while that value is read or replaced.
struct AppState {
    worker::request_sender      request_tx;  // the only sending end of the worker's channel
    worker::SharedStatus        status;
    std::unique_ptr<usage_sink> telemetry;

    std::mutex settings_mutex;
    Settings   settings;

    std::atomic<std::uint64_t> next_request_id{1};

    std::mutex          download_cancel_mutex;
    worker::cancel_flag download_cancel_flag;  // set while a download task runs

    std::mutex          batch_cancel_mutex;
    worker::cancel_flag batch_cancel_flag;  // the most recent batch's flag

    std::string model_origin;  // where downloads come from: the maker's model host
};

// The managed-state slot: the first registration wins, lookups answer null until then.
class managed_state {
public:
    // Stores state unless one is stored already; returns whether it was stored.
    bool                                    manage(std::shared_ptr<AppState> state);
    [[nodiscard]] std::shared_ptr<AppState> get() const;

private:
    mutable std::mutex        mutex_;
    std::shared_ptr<AppState> state_;
};

// What setup_app starts; the program passes the real telemetry and worker, the tests their stand-ins.
struct shell_services {
    std::function<std::unique_ptr<usage_sink>(const std::filesystem::path & app_data_dir, std::optional<bool> analytics,
                                              std::string_view version)>
        start_telemetry;
    std::function<void(worker::app_handle_ptr, worker::EngineConfig, worker::request_receiver, worker::SharedStatus)>
                                 worker_body;
    std::function<std::string()> api_base;      // base of the update endpoint, read at every check
    std::string                  model_origin;  // "https://<model host>" in the program
};

struct shell_context {
    shell_host_ptr host;
    shell_services services;
    managed_state  state;
};

// Decides the engine's model folder ($ZORVIK_MODEL_DIR, else the complete per-user model folder, else the
// development folder fixed at build time), whether the half-precision files are there, and the device ("off"
// in settings or $ZORVIK_CPU set: CPU, else WebGPU). Reads the environment and the disk afresh; never fails.
[[nodiscard]] worker::EngineConfig engine_config(shell_host & host, const Settings & settings);

// The device the engine asks for: the CPU when the setting gpu is exactly "off" or $ZORVIK_CPU is set, else WebGPU
// (unset, "auto" and any other text allow the GPU). Reads the environment afresh.
[[nodiscard]] engine::Device engine_device(const Settings & settings);

// The development model folder fixed when the program was built.
[[nodiscard]] std::filesystem::path dev_model_dir();

// The set-up hook: loads the settings, derives the engine configuration, starts telemetry and records
// "app_open", starts the worker thread (2 MiB stack) and registers AppState. A worker thread that cannot be
// started is a fatal error ("failed to spawn thread: ...").
void setup_app(shell_context & shell);

// Derives a fresh configuration from the in-memory settings and sends the worker a Reload.
// Fails with "worker is not running" when the worker has ended.
[[nodiscard]] std::expected<void, std::string> reload_engine(shell_host & host, AppState & state);

}  // namespace app::shell
