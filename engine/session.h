// ONNX Runtime sessions for the engine's networks: the execution device, the model file names and the one place
// where sessions are created (one process-wide environment, kept until the process ends).
//
//     auto path = engine::model_file_path(dir, "sam3_decoder", fp16);      // "model file not found: ..." when absent
//     if (!path) { return std::unexpected(path.error()); }
//     auto session = engine::create_session(*path, engine::Device::WebGpu);  // "ort: ..." on failure
#pragma once

#include "engine/error.h"

#include <chrono>       // std::chrono::nanoseconds
#include <cstdint>      // std::uint8_t
#include <filesystem>   // std::filesystem::path
#include <memory>       // std::unique_ptr
#include <string_view>  // std::string_view

struct OrtSession;  // opaque ONNX Runtime handle

namespace engine {

// The execution device. The application asks only for WebGpu or Cpu; Cuda always fails to load.
enum class Device : std::uint8_t { Cpu = 0, Cuda = 1, WebGpu = 2 };

// "Cpu", "Cuda" or "WebGpu" (the status text; the provider name given to ONNX Runtime is "WebGPU").
[[nodiscard]] std::string_view device_name(Device device) noexcept;

struct session_deleter {
    void operator()(OrtSession * session) const noexcept;
};
using session_ptr = std::unique_ptr<OrtSession, session_deleter>;

// `model_dir` / (`base` + "_fp16" when fp16 + ".onnx"). Fails with "model file not found: {path}" when the file
// system has no entry there; nothing else about the file is checked.
[[nodiscard]] result<std::filesystem::path> model_file_path(const std::filesystem::path & model_dir,
                                                            std::string_view base, bool fp16);

// Creates a session for the model at `path`: graph optimisation level 3, selection policy MAX_EFFICIENCY (failure
// ignored), the environment's thread pool instead of one of its own, and for WebGpu the "WebGPU" provider appended
// without options (failure ignored: ONNX Runtime then picks the providers). Errors: the environment's (its threads
// could not start; see ort_environment), "ort: {message}" for any ONNX Runtime failure, and for Cuda the plain error
// "zorvik-rs built without the `cuda` feature".
//
// By default the session's processor memory comes from ONNX Runtime's arena, which keeps the most a run ever took
// and reuses it: right for networks whose input has one size. A network whose tensors grow with the photo and that
// runs once per user action takes `memory::per_run`: no arena and no memory pattern (ONNX Runtime's plan of one
// block for all of a shape's tensors, made after the first run of that shape), so each run needs no more than the
// first and its memory is returned when it ends: one large photo does not hold it for every later request.
enum class memory { arena, per_run };
[[nodiscard]] result<session_ptr> create_session(const std::filesystem::path & path, Device device,
                                                 memory kind = memory::arena);

// Time spent inside ONNX Runtime's Run: the wall time summed over every call of the process, and the processor
// time of the calling thread in its own calls. Profiles subtract it to tell the program's own work from the
// networks'.
struct run_time {
    std::chrono::nanoseconds wall{0};
    std::chrono::nanoseconds thread_cpu{0};
};
[[nodiscard]] run_time network_run_time() noexcept;

}  // namespace engine
