// Small owning wrappers over the ONNX Runtime handles the engine uses, and the conversions of a failed call into
// an engine::error. Private to the engine.
#pragma once

#include "engine/engine.h"
#include "engine/error.h"
#include "engine/ort_api.h"

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t
#include <memory>       // std::unique_ptr
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

namespace engine {

// "ort: " and ONNX Runtime's message; releases the status. For failures of creating an environment, options or a
// session. A message that tells of memory running out gives "out of memory", as run_error does.
[[nodiscard]] error ort_error(OrtStatus * status);
// The error of a network that could not be loaded: `context` ("loading decoder") with the failure as its cause; when
// that failure is memory running out, "out of memory while loading decoder", so that the text says so first, as any
// other want of memory does. A failure of the environment (its threads could not start, a bad ZORVIK_THREADS) is
// the engine's, not the network's: it comes back as it is, so that the answer names the cause.
[[nodiscard]] error loading_error(std::string_view context, error cause);

// ONNX Runtime's message alone; releases the status. For failures while a network runs. A message that tells of
// memory running out (a kernel's std::bad_alloc, the arena's failed allocation) gives "out of memory", with
// ONNX Runtime's message as its cause.
[[nodiscard]] error run_error(OrtStatus * status);

struct value_deleter {
    void operator()(OrtValue * value) const noexcept;
};
using value_ptr = std::unique_ptr<OrtValue, value_deleter>;

// Turns an owned value into a shared reference that releases it with the last copy.
[[nodiscard]] tensor_ref share(value_ptr value);

// The process-wide environment and the size of its one thread pool, which every session shares (a session starts no
// thread of its own). Made on first use under a lock and never released (ONNX Runtime 1.24.2 deadlocks in its
// teardown after a failed WebGPU append); a failed making is tried again by the next call. Its pool is
// support::configured_threads() threads, the caller's included, all started before ONNX Runtime is asked for
// anything. Errors: "could not start 7 processing threads: Resource temporarily unavailable (os error 11)", the
// refusal of a bad ZORVIK_THREADS, "ort: ...".
struct ort_env {
    OrtEnv *    env       = nullptr;
    std::size_t n_threads = 1;
};
[[nodiscard]] result<ort_env> ort_environment();

// How the error of pool threads that could not start begins.
inline constexpr std::string_view threads_failed_prefix = "could not start ";

// A tensor over caller-owned memory, which must outlive the value. Errors: ONNX Runtime's message.
[[nodiscard]] result<value_ptr> tensor_over(void * data, std::size_t n_bytes, std::span<const std::int64_t> shape,
                                            ort::element_type type);

// The outputs of one run, by name, in the session's output order.
struct run_outputs {
    std::vector<std::pair<std::string, value_ptr>> values;

    // The output of that name, or null when the network has no such output.
    [[nodiscard]] OrtValue * find(std::string_view name) const noexcept;
    // Moves the output of that name out (null when missing).
    [[nodiscard]] value_ptr take(std::string_view name) noexcept;
};

// Runs the session on the named inputs, asking for all of its outputs. Errors: ONNX Runtime's message.
[[nodiscard]] result<run_outputs> run_session(OrtSession * session, std::span<const char * const> input_names,
                                              std::span<const OrtValue * const> inputs);

// What a value holds, as far as the engine checks it.
struct tensor_info {
    bool                      is_tensor = false;
    int                       type      = 0;
    std::vector<std::int64_t> dims;
    std::size_t               n_elements = 0;
};
[[nodiscard]] result<tensor_info> describe_value(const OrtValue * value);

// The data of a tensor value (valid as long as the value).
[[nodiscard]] result<void *> tensor_data(OrtValue * value);

}  // namespace engine
