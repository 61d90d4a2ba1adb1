// ONNX Runtime glue: the function table, the environment with its thread pool, tensors, runs and error conversion.
#include "engine/ort.h"

#include "support/fatal.h"
#include "support/parked_threads.h"
#include "support/thread_count.h"

#include <atomic>  // std::atomic
#include <chrono>  // std::chrono::steady_clock
#include <memory>  // std::unique_ptr
#include <mutex>   // std::mutex, std::lock_guard

#include <time.h>  // clock_gettime

namespace engine {

namespace ort {

// Slot numbers in the API-24 function table (each slot one function pointer).
namespace slot {
// Each number is a position in the table that load_table() asks for, counted in pointers from its
// start. Nothing checks a number against the function it stands for: a wrong one still compiles
// and calls some other function with the wrong arguments. Change these only together with the API
// version.
enum : std::size_t {
    create_status                = 0,
    get_error_message            = 2,
    create_env                   = 3,
    enable_telemetry_events      = 5,
    create_session               = 7,
    run                          = 9,
    create_session_options       = 10,
    disable_mem_pattern          = 17,
    disable_cpu_mem_arena        = 19,
    set_graph_optimization_level = 23,
    set_intra_op_num_threads     = 24,
    set_inter_op_num_threads     = 25,
    session_get_input_count      = 30,
    session_get_output_count     = 31,
    session_get_input_name       = 36,
    session_get_output_name      = 37,
    create_tensor_as_value       = 48,
    create_tensor_with_data      = 49,
    is_tensor                    = 50,
    get_tensor_mutable_data      = 51,
    get_tensor_element_type      = 60,
    get_dimensions_count         = 61,
    get_dimensions               = 62,
    get_tensor_shape_count       = 64,
    get_tensor_type_and_shape    = 65,
    get_value_type               = 67,
    create_cpu_memory_info       = 69,
    allocator_free               = 76,
    get_default_allocator        = 78,
    release_status               = 93,
    release_memory_info          = 94,
    release_session              = 95,
    release_value                = 96,
    release_type_and_shape       = 99,
    release_session_options      = 100,
    create_env_global_pools      = 119,
    disable_per_session_threads  = 120,
    create_threading_options     = 121,
    release_threading_options    = 122,
    set_global_intra_op_threads  = 147,
    set_global_inter_op_threads  = 148,
    set_global_create_thread     = 199,
    set_global_thread_options    = 200,
    set_global_join_thread       = 201,
    append_execution_provider    = 216,
    set_ep_selection_policy      = 305,
};
}  // namespace slot

template <class Fn>
static void bind(Fn & out, const void * const * table, std::size_t index) noexcept {
    // The target type comes from the field being filled, so the field's declared signature is what
    // callers will use. The const_cast is needed because reinterpret_cast may not drop the const
    // of the table's entries.
    out = reinterpret_cast<Fn>(const_cast<void *>(table[index]));
}

static api load_table() noexcept {
    const OrtApiBase * base = OrtGetApiBase();
    // GetApi returns null when the library is too old for the requested version. This is fatal at
    // once, as no later call could work without the table.
    const OrtApi *     raw  = base == nullptr ? nullptr : base->GetApi(api_version);
    if (raw == nullptr) {
        support::fatal("ONNX Runtime does not offer C API version 24");
    }
    // The struct is read as a flat array of pointers, which is what lets the slot numbers serve as
    // indexes.
    const auto * t = reinterpret_cast<const void * const *>(raw);
    api          a{};
    bind(a.CreateStatus, t, slot::create_status);
    bind(a.GetErrorMessage, t, slot::get_error_message);
    bind(a.CreateEnv, t, slot::create_env);
    bind(a.EnableTelemetryEvents, t, slot::enable_telemetry_events);
    bind(a.CreateSession, t, slot::create_session);
    bind(a.Run, t, slot::run);
    bind(a.CreateSessionOptions, t, slot::create_session_options);
    bind(a.DisableMemPattern, t, slot::disable_mem_pattern);
    bind(a.DisableCpuMemArena, t, slot::disable_cpu_mem_arena);
    bind(a.SetSessionGraphOptimizationLevel, t, slot::set_graph_optimization_level);
    bind(a.SetIntraOpNumThreads, t, slot::set_intra_op_num_threads);
    bind(a.SetInterOpNumThreads, t, slot::set_inter_op_num_threads);
    bind(a.SessionGetInputCount, t, slot::session_get_input_count);
    bind(a.SessionGetOutputCount, t, slot::session_get_output_count);
    bind(a.SessionGetInputName, t, slot::session_get_input_name);
    bind(a.SessionGetOutputName, t, slot::session_get_output_name);
    bind(a.CreateTensorAsOrtValue, t, slot::create_tensor_as_value);
    bind(a.CreateTensorWithDataAsOrtValue, t, slot::create_tensor_with_data);
    bind(a.IsTensor, t, slot::is_tensor);
    bind(a.GetTensorMutableData, t, slot::get_tensor_mutable_data);
    bind(a.GetTensorElementType, t, slot::get_tensor_element_type);
    bind(a.GetDimensionsCount, t, slot::get_dimensions_count);
    bind(a.GetDimensions, t, slot::get_dimensions);
    bind(a.GetTensorShapeElementCount, t, slot::get_tensor_shape_count);
    bind(a.GetTensorTypeAndShape, t, slot::get_tensor_type_and_shape);
    bind(a.GetValueType, t, slot::get_value_type);
    bind(a.CreateCpuMemoryInfo, t, slot::create_cpu_memory_info);
    bind(a.AllocatorFree, t, slot::allocator_free);
    bind(a.GetAllocatorWithDefaultOptions, t, slot::get_default_allocator);
    bind(a.ReleaseStatus, t, slot::release_status);
    bind(a.ReleaseMemoryInfo, t, slot::release_memory_info);
    bind(a.ReleaseSession, t, slot::release_session);
    bind(a.ReleaseValue, t, slot::release_value);
    bind(a.ReleaseTensorTypeAndShapeInfo, t, slot::release_type_and_shape);
    bind(a.ReleaseSessionOptions, t, slot::release_session_options);
    bind(a.CreateEnvWithGlobalThreadPools, t, slot::create_env_global_pools);
    bind(a.DisablePerSessionThreads, t, slot::disable_per_session_threads);
    bind(a.CreateThreadingOptions, t, slot::create_threading_options);
    bind(a.ReleaseThreadingOptions, t, slot::release_threading_options);
    bind(a.SetGlobalIntraOpNumThreads, t, slot::set_global_intra_op_threads);
    bind(a.SetGlobalInterOpNumThreads, t, slot::set_global_inter_op_threads);
    bind(a.SetGlobalCustomCreateThreadFn, t, slot::set_global_create_thread);
    bind(a.SetGlobalCustomThreadCreationOptions, t, slot::set_global_thread_options);
    bind(a.SetGlobalCustomJoinThreadFn, t, slot::set_global_join_thread);
    bind(a.SessionOptionsAppendExecutionProvider, t, slot::append_execution_provider);
    bind(a.SessionOptionsSetEpSelectionPolicy, t, slot::set_ep_selection_policy);
    return a;
}

const api & get() noexcept {
    // The static is initialised once, even when several threads arrive together. A failed load
    // ends in fatal(), so callers need not check the result.
    static const api table = load_table();
    return table;
}

}  // namespace ort

// Takes over the status and releases it, so the caller must not touch it again. The text belongs
// to the status and is therefore copied before the release.
static std::string take_message(OrtStatus * status) {
    const auto & api     = ort::get();
    const char * text    = api.GetErrorMessage(status);
    std::string  message = text == nullptr ? std::string{} : std::string{text};
    api.ReleaseStatus(status);
    return message;
}

// ONNX Runtime tells of running out of memory only in its words: a kernel's std::bad_alloc, or its arena's.
static bool names_want_of_memory(const std::string & message) {
    return message.find("std::bad_alloc") != std::string::npos ||
           message.find("Failed to allocate memory") != std::string::npos;
}

// Consumes the status. A message such as "ort: std::bad_alloc" becomes an error whose text is "out
// of memory", with the original words kept as its cause. loading_error() looks for exactly that
// text at the front, so the two must change together.
error ort_error(OrtStatus * status) {
    std::string message = "ort: " + take_message(status);
    if (names_want_of_memory(message)) {
        return error::wrap("out of memory", error::plain(std::move(message)));
    }
    return error::plain(std::move(message));
}

// Chooses by how the cause's text begins, so the wording of other errors matters here. With the
// context "loading decoder", a cause reading "out of memory" gives the text "out of memory while
// loading decoder"; another cause leaves "loading decoder" alone as the text. In both cases the
// original error stays reachable through `cause`.
error loading_error(std::string_view context, error cause) {
    // The environment's failures are the engine's as a whole, not this network's: they are said as they are.
    if (cause.text().starts_with(threads_failed_prefix) || cause.text().starts_with(support::thread_setting_name)) {
        return cause;
    }
    if (cause.text().starts_with("out of memory")) {
        return error::wrap("out of memory while " + std::string(context), std::move(cause));
    }
    return error::wrap(std::string(context), std::move(cause));
}

// Differs from ort_error() in leaving out the "ort: " prefix; the status is consumed and shortage
// of memory recognised in the same way.
error run_error(OrtStatus * status) {
    std::string message = take_message(status);
    if (names_want_of_memory(message)) {
        return error::wrap("out of memory", error::plain(std::move(message)));
    }
    return error::plain(std::move(message));
}

void value_deleter::operator()(OrtValue * value) const noexcept {
    ort::get().ReleaseValue(value);
}

tensor_ref share(value_ptr value) {
    // release() gives up the unique ownership without freeing the value, and the same deleter goes
    // along, so the value is still released through ONNX Runtime's own function.
    return tensor_ref(value.release(), value_deleter{});
}

// ---- the environment and its threads ---------------------------------------------------------------------------

// ONNX Runtime cannot survive a pool thread that fails to start: its clean-up then joins the threads already
// running, which nobody told to end, and the call never returns. So the pool's threads are ours, started and
// parked before ONNX Runtime is asked for anything; its requests for a thread are then hand-overs that cannot fail.
extern "C" {
// `pool` is the pointer registered as the thread creation options in threading_options(). ONNX
// Runtime passes it back untyped, so the cast must match the type stored there.
static ort::thread_handle hand_over_thread(void * pool, ort::thread_worker worker, void * argument) {
    return static_cast<support::parked_threads *>(pool)->hand_over(worker, argument);
}

static void join_thread(ort::thread_handle handle) {
    // The handle arrives as a pointer to const, which join() does not accept; the cast only
    // restores the type.
    support::parked_threads::join(const_cast<void *>(handle));
}
}

namespace {

// The environment's threading options, released however the making ends.
struct threading_options_deleter {
    void operator()(OrtThreadingOptions * options) const noexcept { ort::get().ReleaseThreadingOptions(options); }
};
using threading_options_ptr = std::unique_ptr<OrtThreadingOptions, threading_options_deleter>;

// Builds the options for an environment whose workers come from `pool`. They keep the pool's bare
// address, so the pool must stay where it is for as long as ONNX Runtime may ask for threads.
result<threading_options_ptr> threading_options(std::size_t n_threads, support::parked_threads & pool) {
    const auto &          api = ort::get();
    OrtThreadingOptions * raw = nullptr;
    if (OrtStatus * s = api.CreateThreadingOptions(&raw)) {
        return std::unexpected(ort_error(s));
    }
    // Owned from here on, so each early return below frees the options.
    threading_options_ptr options(raw);
    // The calling thread is one of the intra-op pool; one inter-op "thread" is the caller alone, so the pool's
    // threads are the n - 1 parked ones and no more.
    OrtStatus * failed = api.SetGlobalIntraOpNumThreads(raw, static_cast<int>(n_threads));
    if (failed == nullptr) {
        failed = api.SetGlobalInterOpNumThreads(raw, 1);
    }
    if (failed == nullptr) {
        failed = api.SetGlobalCustomCreateThreadFn(raw, &hand_over_thread);
    }
    if (failed == nullptr) {
        // This pointer becomes the first argument of hand_over_thread().
        failed = api.SetGlobalCustomThreadCreationOptions(raw, &pool);
    }
    if (failed == nullptr) {
        failed = api.SetGlobalCustomJoinThreadFn(raw, &join_thread);
    }
    if (failed != nullptr) {
        return std::unexpected(ort_error(failed));
    }
    return options;
}

// The lock guards the other fields. A null `env` means that no environment is ready yet, and
// `n_threads` has a meaning only once `env` is set.
struct environment_state {
    std::mutex                               lock;
    OrtEnv *                                 env       = nullptr;  // deliberately never released
    std::size_t                              n_threads = 0;
    std::unique_ptr<support::parked_threads> pool;  // lives as long as the environment: for ever once made
};

environment_state & environment() {
    // Never destroyed: once made, the pool's threads run ONNX Runtime's loop until the process ends, and joining them
    // at exit would wait for ever.
    static environment_state & state = *new environment_state;
    return state;
}

}  // namespace

// Makes the environment on the first successful call and hands out the same one afterwards. The
// lock is held throughout, so callers arriving together wait for one attempt instead of starting a
// second pool. A failure leaves `env` null, and the next call tries again.
result<ort_env> ort_environment() {
    auto &                state = environment();
    const std::lock_guard guard(state.lock);
    if (state.env != nullptr) {
        return ort_env{state.env, state.n_threads};
    }
    const auto n_threads = support::configured_threads();
    if (!n_threads) {
        return std::unexpected(error::plain(n_threads.error()));
    }
    // Started anew on every try: a limit that refused them may have been lifted since.
    const std::size_t n_started = *n_threads - 1;
    auto              pool      = support::parked_threads::start(n_started, "ort-pool");
    if (!pool) {
        // The prefix is what loading_error() recognises in order to pass this message on without a
        // network's context in front.
        return std::unexpected(error::plain(std::string(threads_failed_prefix) + std::to_string(n_started) +
                                            (n_started == 1 ? " processing thread: " : " processing threads: ") +
                                            pool.error()));
    }
    // The pool moves into the state before the options are built, because they record its address.
    state.pool   = std::move(*pool);
    auto options = threading_options(*n_threads, *state.pool);
    if (!options) {
        // ONNX Runtime has not been asked for an environment yet, so it has taken none of these
        // threads and the pool can be destroyed.
        state.pool.reset();
        return std::unexpected(std::move(options.error()));
    }
    const auto & api     = ort::get();
    OrtEnv *     created = nullptr;
    if (OrtStatus * s = api.CreateEnvWithGlobalThreadPools(ort::logging_error, "default", options->get(), &created)) {
        // Threads that ONNX Runtime took and did not give back may still run its code: those are left parked.
        if (state.pool->running()) {
            (void)state.pool.release();
        }
        // After the release() above the pointer is null and this does nothing; otherwise it ends
        // the pool's unused threads.
        state.pool.reset();
        return std::unexpected(ort_error(s));
    }
    if (OrtStatus * s = api.EnableTelemetryEvents(created)) {
        (void)state.pool.release();  // the half-made environment is kept, and with it its threads
        return std::unexpected(ort_error(s));
    }
    // Set only when every step has succeeded, since a non-null `env` makes later calls return
    // early.
    state.env       = created;
    state.n_threads = *n_threads;
    return ort_env{state.env, state.n_threads};
}

static const OrtMemoryInfo * cpu_memory() {
    // Created once and kept for the process, like the environment.
    static OrtMemoryInfo * info = [] {
        // The lambda runs once, on first use. Failure is fatal, so tensor_over() can pass the
        // result on unchecked.
        OrtMemoryInfo * made = nullptr;
        if (OrtStatus * s = ort::get().CreateCpuMemoryInfo(ort::arena_allocator, ort::mem_type_default, &made)) {
            support::fatal("ONNX Runtime cannot describe CPU memory: " + take_message(s));
        }
        return made;
    }();
    return info;
}

// Wraps the caller's memory without copying it. The buffer must outlive the returned value, and
// releasing the value does not free it. `n_bytes` has to cover the shape: a float tensor of 1 x 3
// x 4 needs 12 elements of 4 bytes, 48 in all.
result<value_ptr> tensor_over(void * data, std::size_t n_bytes, std::span<const std::int64_t> shape,
                              ort::element_type type) {
    OrtValue * value = nullptr;
    if (OrtStatus * s = ort::get().CreateTensorWithDataAsOrtValue(cpu_memory(), data, n_bytes, shape.data(),
                                                                  shape.size(), type, &value)) {
        return std::unexpected(run_error(s));
    }
    return value_ptr(value);
}

// The pointer remains owned by this object. Null means either that no output has this name or that
// take() has already moved it out.
OrtValue * run_outputs::find(std::string_view name) const noexcept {
    for (const auto & [n, v] : values) {
        if (n == name) {
            return v.get();
        }
    }
    return nullptr;
}

value_ptr run_outputs::take(std::string_view name) noexcept {
    for (auto & [n, v] : values) {
        if (n == name) {
            // The entry stays in the list with its name and a null value, so a second take() of
            // the same name returns null.
            return std::move(v);
        }
    }
    return nullptr;
}

// The names come in the session's own output order, which run_session() relies on to pair them
// with the values.
static result<std::vector<std::string>> output_names(OrtSession * session) {
    const auto & api   = ort::get();
    std::size_t  count = 0;
    if (OrtStatus * s = api.SessionGetOutputCount(session, &count)) {
        return std::unexpected(run_error(s));
    }
    OrtAllocator * allocator = nullptr;
    if (OrtStatus * s = api.GetAllocatorWithDefaultOptions(&allocator)) {
        return std::unexpected(run_error(s));
    }
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char * name = nullptr;
        if (OrtStatus * s = api.SessionGetOutputName(session, i, allocator, &name)) {
            return std::unexpected(run_error(s));
        }
        // Copied first, because the allocator's string is freed just below.
        names.emplace_back(name);
        if (OrtStatus * s = api.AllocatorFree(allocator, name)) {
            // A name that could not be freed does not spoil the result, so the failure is dropped;
            // its status still has to be released.
            api.ReleaseStatus(s);
        }
    }
    return names;
}

namespace {

// Wall time is summed over all threads, so two runs of 100 ms side by side add 200 ms. CPU time is
// kept per calling thread and needs no atomic.
std::atomic<std::chrono::nanoseconds::rep> run_wall_ns{0};
thread_local std::chrono::nanoseconds::rep run_cpu_ns = 0;

std::chrono::nanoseconds::rep thread_cpu_ns() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Seconds are widened to nanoseconds before the sum: 2 s and 5 ns give 2,000,000,005.
    return std::chrono::nanoseconds::rep{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

// Both are running totals that are not reset here, so the cost of one stretch of work is the
// difference of two readings. The CPU part belongs to the thread that asks. Relaxed order is
// enough because no other data is published through the counter.
run_time network_run_time() noexcept {
    return {std::chrono::nanoseconds(run_wall_ns.load(std::memory_order_relaxed)),
            std::chrono::nanoseconds(run_cpu_ns)};
}

// `input_names` and `inputs` are parallel. The count passed on is that of `inputs`, so there must
// be at least as many names. All of the session's outputs are requested.
result<run_outputs> run_session(OrtSession * session, std::span<const char * const> input_names,
                                std::span<const OrtValue * const> inputs) {
    auto names = output_names(session);
    if (!names) {
        return std::unexpected(std::move(names.error()));
    }
    std::vector<const char *> name_ptrs;
    name_ptrs.reserve(names->size());
    for (const auto & n : *names) {
        // These pointers look into the strings of `names`, which must therefore stay untouched
        // until Run has returned.
        name_ptrs.push_back(n.c_str());
    }
    // A null entry asks ONNX Runtime to allocate that output itself.
    std::vector<OrtValue *> raw(names->size(), nullptr);
    const auto              start     = std::chrono::steady_clock::now();
    const auto              cpu_start = thread_cpu_ns();
    OrtStatus *             status = ort::get().Run(session, nullptr, input_names.data(), inputs.data(), inputs.size(),
                                                    name_ptrs.data(), name_ptrs.size(), raw.data());
    // Covers only the calling thread; work done by the pool's threads is not in it. Both times are
    // added before the status is looked at, so failed runs count too.
    run_cpu_ns += thread_cpu_ns() - cpu_start;
    // The clock's ticks are added unconverted, which relies on steady_clock counting in
    // nanoseconds.
    run_wall_ns.fetch_add((std::chrono::steady_clock::now() - start).count(), std::memory_order_relaxed);
    if (status != nullptr) {
        return std::unexpected(run_error(status));
    }
    run_outputs out;
    out.values.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Each raw value gets its owner here. The names can be moved out now because Run no longer
        // needs `name_ptrs`.
        out.values.emplace_back(std::move((*names)[i]), value_ptr(raw[i]));
    }
    return out;
}

// For a value that is not a tensor only `is_tensor` is filled in and the call still succeeds, so
// callers must check that flag before using the type or dimensions.
result<tensor_info> describe_value(const OrtValue * value) {
    const auto & api = ort::get();
    tensor_info  info;
    int          is_tensor = 0;
    if (OrtStatus * s = api.IsTensor(value, &is_tensor)) {
        return std::unexpected(run_error(s));
    }
    info.is_tensor = is_tensor != 0;
    if (!info.is_tensor) {
        return info;
    }
    OrtTensorTypeAndShapeInfo * shape = nullptr;
    if (OrtStatus * s = api.GetTensorTypeAndShape(value, &shape)) {
        return std::unexpected(run_error(s));
    }
    std::size_t n_dims = 0;
    // Failures are collected instead of returned at once, so that the shape object is released in
    // one place whatever happens.
    OrtStatus * failed = api.GetTensorElementType(shape, &info.type);
    if (failed == nullptr) {
        failed = api.GetDimensionsCount(shape, &n_dims);
    }
    if (failed == nullptr) {
        // GetDimensions writes into memory given by the caller, so the vector must have its full
        // size first. A scalar has no dimensions but an element count of 1.
        info.dims.resize(n_dims);
        failed = api.GetDimensions(shape, info.dims.data(), n_dims);
    }
    if (failed == nullptr) {
        failed = api.GetTensorShapeElementCount(shape, &info.n_elements);
    }
    api.ReleaseTensorTypeAndShapeInfo(shape);
    if (failed != nullptr) {
        return std::unexpected(run_error(failed));
    }
    return info;
}

// The pointer leads into the value's own storage and holds only while the value lives. For a value
// from tensor_over() that storage is the caller's buffer.
result<void *> tensor_data(OrtValue * value) {
    void * data = nullptr;
    if (OrtStatus * s = ort::get().GetTensorMutableData(value, &data)) {
        return std::unexpected(run_error(s));
    }
    return data;
}

}  // namespace engine
