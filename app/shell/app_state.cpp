#include "app/shell/app_state.h"

#include "app/models.h"
#include "app/shell/os_error.h"

#include "telemetry/fatal.h"

#include <cstdlib>     // std::getenv
#include <cxxabi.h>    // abi::__forced_unwind
#include <exception>   // std::exception
#include <pthread.h>   // pthread_create
#include <sys/stat.h>  // stat

namespace app {

bool managed_state::manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    if (state_) {
        return false;
    }
    state_ = std::move(state);
    return true;
}

std::shared_ptr<AppState> managed_state::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::filesystem::path dev_model_dir() {
    return ZORVIK_DEV_MODEL_DIR;
}

static bool all_catalogue_files_present(const std::filesystem::path& folder) {
    for (const auto& entry : model_catalogue) {
        if (!model_file_present(folder, entry.file_name, entry.file_size)) {
            return false;
        }
    }
    return true;
}

static std::filesystem::path choose_model_dir(shell_host& host) {
    if (const char* env = std::getenv("ZORVIK_MODEL_DIR")) {
        return env;  // taken as it is: even empty, even a folder that does not exist
    }
    const auto folder = models_dir(host.app_local_data_dir());
    if (folder && all_catalogue_files_present(*folder)) {
        return *folder;
    }
    return dev_model_dir();
}

EngineConfig engine_config(shell_host& host, const Settings& settings) {
    EngineConfig config;
    config.model_dir = choose_model_dir(host);
    struct stat info {};
    config.fp16 = ::stat((config.model_dir / "sam3_image_encoder_fp16.onnx").c_str(), &info) == 0;
    if (settings.gpu == "off" || std::getenv("ZORVIK_CPU") != nullptr) {
        config.device = engine::Device::Cpu;
    } else {
        config.device = engine::Device::WebGpu;
    }
    return config;
}

namespace {

struct thread_start {
    std::string name;
    std::move_only_function<void()> body;
};

// Not noexcept: the unwinding by which fatal() ends the thread must get through this frame to the thread's start,
// so that the thread really ends (and releases its start block) instead of parking at a noexcept boundary.
extern "C" void* run_thread(void* raw) {
    std::unique_ptr<thread_start> start(static_cast<thread_start*>(raw));
    if (!start->name.empty()) {
        telemetry::set_thread_name(start->name);
    }
    try {
        start->body();
    } catch (abi::__forced_unwind&) {
        throw;  // fatal() is ending the thread: it has reported already, once
    } catch (const std::exception& e) {
        telemetry::fatal(std::string("uncaught exception: ") + e.what());
    } catch (...) {
        telemetry::fatal("uncaught exception");
    }
    return nullptr;
}

}  // namespace

std::expected<void, std::string> spawn_detached(std::string_view name, std::size_t stack_bytes,
                                                std::move_only_function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes > 0) {
        pthread_attr_setstacksize(&attr, stack_bytes);
    }
    auto start = std::make_unique<thread_start>(thread_start{std::string(name), std::move(body)});
    pthread_t thread;
    const int failed = pthread_create(&thread, &attr, &run_thread, start.get());
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        return std::unexpected(os_error_message(failed));
    }
    start.release();  // the thread owns it now
    return {};
}

void setup_app(shell_context& shell) {
    const shell_host_ptr host = shell.host;
    Settings settings = load_settings(host->app_data_dir());
    EngineConfig config = engine_config(*host, settings);
    const std::filesystem::path data_dir = host->app_data_dir().value_or(std::filesystem::path());
    const std::string version = host->version_text();
    std::unique_ptr<usage_sink> usage = shell.services.start_telemetry(data_dir, settings.analytics, version);
    usage->track("app_open");

    auto [request_tx, request_rx] = make_request_channel();
    SharedStatus status = make_shared_status();

    auto worker_body = shell.services.worker_body;
    auto started = spawn_detached("", 2 * 1024 * 1024,
                                  [worker_body, host, config = std::move(config), rx = std::move(request_rx),
                                   status]() mutable {
                                      worker_body(host, std::move(config), std::move(rx), status);
                                  });
    if (!started) {
        telemetry::fatal("failed to spawn thread: " + started.error());
    }

    auto state = std::make_shared<AppState>();
    state->request_tx = std::move(request_tx);
    state->status = std::move(status);
    state->telemetry = std::move(usage);
    state->settings = std::move(settings);
    state->model_origin = shell.services.model_origin;
    // A state registered earlier stays; dropping this one closes its channel, so its worker thread ends.
    shell.state.manage(std::move(state));
}

std::expected<void, std::string> reload_engine(shell_host& host, AppState& state) {
    Settings settings;
    {
        std::lock_guard lock(state.settings_mutex);
        settings = state.settings;
    }
    if (!state.request_tx.send(Request{Request::Reload{engine_config(host, settings)}})) {
        return std::unexpected(std::string("worker is not running"));
    }
    return {};
}

}  // namespace app
