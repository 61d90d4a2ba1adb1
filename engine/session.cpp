// Devices, model file names and session creation.
#include "engine/session.h"

#include "engine/ort.h"

#include <string>        // std::string
#include <system_error>  // std::error_code

namespace engine {

std::string_view device_name(Device device) noexcept {
    switch (device) {
    case Device::Cpu: return "Cpu";
    case Device::Cuda: return "Cuda";
    case Device::WebGpu: return "WebGpu";
    }
    return "Cpu";  // not reached: every member is named above
}

void session_deleter::operator()(OrtSession * session) const noexcept {
    ort::get().ReleaseSession(session);
}

result<std::filesystem::path> model_file_path(const std::filesystem::path & model_dir, std::string_view base,
                                              bool fp16) {
    std::string name(base);
    if (fp16) {
        name += "_fp16";
    }
    name += ".onnx";
    std::filesystem::path path = model_dir / name;
    // Any entry counts (its metadata can be read); size and format are ONNX Runtime's business.
    std::error_code ec;
    if (const auto st = std::filesystem::status(path, ec); ec || !std::filesystem::exists(st)) {
        return std::unexpected(error::plain("model file not found: " + path.string()));
    }
    return path;
}

namespace {
struct options_deleter {
    void operator()(OrtSessionOptions * options) const noexcept { ort::get().ReleaseSessionOptions(options); }
};
using options_ptr = std::unique_ptr<OrtSessionOptions, options_deleter>;
}  // namespace

result<session_ptr> create_session(const std::filesystem::path & path, Device device, memory kind) {
    const auto & api = ort::get();
    auto         env = ort_environment();
    if (!env) {
        return std::unexpected(std::move(env.error()));
    }
    OrtSessionOptions * raw_options = nullptr;
    if (OrtStatus * s = api.CreateSessionOptions(&raw_options)) {
        return std::unexpected(ort_error(s));
    }
    const options_ptr options(raw_options);
    // ONNX Runtime consults the policy only for sessions without an appended provider; a failure changes nothing
    // that matters, so it is dropped.
    if (OrtStatus * s = api.SessionOptionsSetEpSelectionPolicy(options.get(), ort::max_efficiency)) {
        api.ReleaseStatus(s);
    }
    if (OrtStatus * s = api.SetSessionGraphOptimizationLevel(options.get(), ort::enable_layout)) {
        return std::unexpected(ort_error(s));
    }
    // The session runs on the environment's pool, started once: making a session mid-request starts no thread, so
    // no thread can fail to start there (ONNX Runtime would wait for ever on the ones it had started).
    OrtStatus * failed = api.DisablePerSessionThreads(options.get());
    if (failed == nullptr) {
        failed = api.SetIntraOpNumThreads(options.get(), static_cast<int>(env->n_threads));
    }
    if (failed == nullptr) {
        failed = api.SetInterOpNumThreads(options.get(), 1);
    }
    if (failed != nullptr) {
        return std::unexpected(ort_error(failed));
    }
    if (kind == memory::per_run) {
        // Without the arena each run's tensors go back when the run ends. The memory pattern would plan the next
        // run of a shape as one block for all of them, which a second erase of a photo holds beside the rest.
        if (OrtStatus * s = api.DisableCpuMemArena(options.get())) {
            return std::unexpected(ort_error(s));
        }
        if (OrtStatus * s = api.DisableMemPattern(options.get())) {
            return std::unexpected(ort_error(s));
        }
    }
    switch (device) {
    case Device::Cpu: break;
    case Device::WebGpu:
        // Fails on a machine without a usable GPU adapter; the session then runs where the policy puts it.
        if (OrtStatus * s = api.SessionOptionsAppendExecutionProvider(options.get(), "WebGPU", nullptr, nullptr, 0)) {
            api.ReleaseStatus(s);
        }
        break;
    case Device::Cuda: return std::unexpected(error::plain("zorvik-rs built without the `cuda` feature"));
    }
    OrtSession * session = nullptr;
    if (OrtStatus * s = api.CreateSession(env->env, path.c_str(), options.get(), &session)) {
        return std::unexpected(ort_error(s));
    }
    return session_ptr(session);
}

}  // namespace engine
