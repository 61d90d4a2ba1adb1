// The subset of ONNX Runtime's C API (API version 24) that the engine calls, declared by us: opaque handles, the
// few enums we pass, and typed access to the function table by slot number. Private to the engine.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::int64_t, std::uint32_t

extern "C" {
// An incomplete type, like the other handles here: code can hold a pointer to one but cannot
// create, copy or delete it, or read its fields. Each comes from a call through the table and goes
// back through the matching Release slot where there is one, never through delete or free.
struct OrtEnv;
// A call that returns OrtStatus * gives null on success. A non-null status belongs to the caller,
// who must read its message before releasing it.
struct OrtStatus;
struct OrtSessionOptions;
struct OrtSession;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
// Unlike the other handles, the allocator from GetAllocatorWithDefaultOptions belongs to the
// runtime and is not released.
struct OrtAllocator;
struct OrtThreadingOptions;
struct OrtApi;  // a table of function pointers, one per slot

// This layout must match the library's own struct exactly, two function pointers in this order,
// because the library hands out a pointer to its instance and the fields are read in place.
struct OrtApiBase {
    // Gives null when the library does not know the requested version, so the result must be
    // checked before any slot is read.
    const OrtApi * (*GetApi)(std::uint32_t version);
    const char * (*GetVersionString)();
};

// C linkage keeps the symbol name unmangled, so the linker can find it in the library; the calls
// in the table are reached through pointers obtained from here.
const OrtApiBase * OrtGetApiBase();
}

namespace engine::ort {

// The slot numbers in api below go with this version. ONNX Runtime adds new slots at the end of
// its table, so lowering the version could leave the highest slot used here, 305, outside the
// table.
inline constexpr std::uint32_t api_version = 24;

// The enums have int as their fixed type and are unscoped, so they pass to the int parameters
// below without a cast. The values must equal those of the C API, since the compiler cannot
// compare them.
enum logging_level : int { logging_warning = 2, logging_error = 3 };
enum graph_optimization_level : int { enable_layout = 3 };
// fn_set_ep_policy takes a plain int, so the compiler does not stop a value outside that range.
enum ep_device_policy : int { max_efficiency = 5 };  // only 0..6 are safe: 7 and up crash session creation
// CreateCpuMemoryInfo takes this first and mem_type second. Both parameters are int, so swapped
// arguments would still compile.
enum allocator_type : int { device_allocator = 0, arena_allocator = 1 };
enum mem_type : int { mem_type_default = 0 };
enum value_type : int { type_tensor = 1 };

// The type sets how many bytes a shape needs: 2 x 3 is 6 elements, which take 24 bytes as float,
// 48 as int64 and 6 as uint8 or bool.
enum element_type : int {
    element_float = 1,
    element_uint8 = 2,
    element_int64 = 7,
    element_bool  = 9,
};

// Function types of the slots we use (the C calling convention of the platform).
using fn_create_status     = OrtStatus * (*)(int, const char *);
using fn_get_error_message = const char * (*)(const OrtStatus *);
using fn_create_env        = OrtStatus * (*)(int, const char *, OrtEnv **);
using fn_enable_telemetry  = OrtStatus * (*)(const OrtEnv *);
using fn_create_session    = OrtStatus * (*)(const OrtEnv *, const char *, const OrtSessionOptions *, OrtSession **);
using fn_run = OrtStatus * (*)(OrtSession *, const OrtRunOptions *, const char * const *, const OrtValue * const *,
                               std::size_t, const char * const *, std::size_t, OrtValue **);
using fn_create_session_options  = OrtStatus * (*)(OrtSessionOptions **);
using fn_set_optimization_level  = OrtStatus * (*)(OrtSessionOptions *, int);
using fn_disable_mem_pattern     = OrtStatus * (*)(OrtSessionOptions *);
using fn_disable_mem_arena       = OrtStatus * (*)(OrtSessionOptions *);
using fn_session_get_count       = OrtStatus * (*)(const OrtSession *, std::size_t *);
using fn_session_get_name        = OrtStatus * (*)(const OrtSession *, std::size_t, OrtAllocator *, char **);
using fn_create_tensor           = OrtStatus * (*)(OrtAllocator *, const std::int64_t *, std::size_t, int, OrtValue **);
using fn_create_tensor_with_data = OrtStatus * (*)(const OrtMemoryInfo *, void *, std::size_t, const std::int64_t *,
                                                   std::size_t, int, OrtValue **);
using fn_is_tensor               = OrtStatus * (*)(const OrtValue *, int *);
using fn_get_tensor_data         = OrtStatus * (*)(OrtValue *, void **);
using fn_get_element_type        = OrtStatus * (*)(const OrtTensorTypeAndShapeInfo *, int *);
using fn_get_dims_count          = OrtStatus * (*)(const OrtTensorTypeAndShapeInfo *, std::size_t *);
using fn_get_dims                = OrtStatus * (*)(const OrtTensorTypeAndShapeInfo *, std::int64_t *, std::size_t);
using fn_get_element_count       = OrtStatus * (*)(const OrtTensorTypeAndShapeInfo *, std::size_t *);
using fn_get_type_and_shape      = OrtStatus * (*)(const OrtValue *, OrtTensorTypeAndShapeInfo **);
using fn_get_value_type          = OrtStatus * (*)(const OrtValue *, int *);
using fn_create_cpu_memory_info  = OrtStatus * (*)(int, int, OrtMemoryInfo **);
using fn_allocator_free          = OrtStatus * (*)(OrtAllocator *, void *);
using fn_get_default_allocator   = OrtStatus * (*)(OrtAllocator **);
using fn_release_status          = void (*)(OrtStatus *);
using fn_release_memory_info     = void (*)(OrtMemoryInfo *);
using fn_release_session         = void (*)(OrtSession *);
using fn_release_value           = void (*)(OrtValue *);
using fn_release_type_and_shape  = void (*)(OrtTensorTypeAndShapeInfo *);
using fn_release_session_options = void (*)(OrtSessionOptions *);
using fn_append_provider         = OrtStatus * (*)(OrtSessionOptions *, const char *, const char * const *,
                                           const char * const *, std::size_t);
using fn_set_ep_policy           = OrtStatus * (*)(OrtSessionOptions *, int);
using fn_set_thread_count        = OrtStatus * (*)(OrtSessionOptions *, int);
using fn_disable_session_threads = OrtStatus * (*)(OrtSessionOptions *);

// Global thread pools: the env's threading options and the callbacks through which its threads are made. The
// callbacks' own types have the plain C convention. A thread handle is any non-null pointer the create callback
// chooses; null tells ONNX Runtime that no thread could be made.
using thread_worker                = void (*)(void *);
using thread_handle                = const void *;
using fn_create_thread             = thread_handle (*)(void * options, thread_worker worker, void * worker_argument);
using fn_join_thread               = void (*)(thread_handle);
using fn_create_env_global_pools   = OrtStatus * (*)(int, const char *, const OrtThreadingOptions *, OrtEnv **);
using fn_create_threading_options  = OrtStatus * (*)(OrtThreadingOptions **);
using fn_release_threading_options = void (*)(OrtThreadingOptions *);
using fn_set_global_thread_count   = OrtStatus * (*)(OrtThreadingOptions *, int);
using fn_set_global_create_thread  = OrtStatus * (*)(OrtThreadingOptions *, fn_create_thread);
using fn_set_global_thread_options = OrtStatus * (*)(OrtThreadingOptions *, void *);
using fn_set_global_join_thread    = OrtStatus * (*)(OrtThreadingOptions *, fn_join_thread);

// The table's slot numbers for API version 24.
struct api {
    // The members are packed, so a member's position is not its slot: GetErrorMessage is the
    // second member but sits in slot 2, the third pointer of the library's table. An OrtApi
    // pointer therefore cannot be cast to this struct; each member has to be filled from the slot
    // in its trailing comment. A wrong number would call a different function through the wrong
    // signature.
    fn_create_status             CreateStatus;                           // 0
    // The text belongs to the status and dies with it, so copy it before ReleaseStatus.
    fn_get_error_message         GetErrorMessage;                        // 2
    fn_create_env                CreateEnv;                              // 3
    fn_enable_telemetry          EnableTelemetryEvents;                  // 5
    fn_create_session            CreateSession;                          // 7
    // Names and values are parallel arrays: input names, inputs and their count, then output
    // names, their count and the output array. An output entry that is null on entry is filled
    // with a new value, which the caller must release.
    fn_run                       Run;                                    // 9
    fn_create_session_options    CreateSessionOptions;                   // 10
    fn_disable_mem_pattern       DisableMemPattern;                      // 17
    fn_disable_mem_arena         DisableCpuMemArena;                     // 19
    fn_set_optimization_level    SetSessionGraphOptimizationLevel;       // 23
    fn_set_thread_count          SetIntraOpNumThreads;                   // 24
    fn_set_thread_count          SetInterOpNumThreads;                   // 25
    fn_session_get_count         SessionGetInputCount;                   // 30
    fn_session_get_count         SessionGetOutputCount;                  // 31
    // The name is allocated with the allocator passed in and must be given back through
    // AllocatorFree with that same allocator.
    fn_session_get_name          SessionGetInputName;                    // 36
    fn_session_get_name          SessionGetOutputName;                   // 37
    // The value owns its memory, taken from the allocator, whereas the next slot wraps a buffer of
    // the caller's.
    fn_create_tensor             CreateTensorAsOrtValue;                 // 48
    // The size is given in bytes but the shape in elements; a float tensor of shape 1 x 80 needs
    // 320 bytes.
    fn_create_tensor_with_data   CreateTensorWithDataAsOrtValue;         // 49
    fn_is_tensor                 IsTensor;                               // 50
    // The pointer leads into the value's own storage: it must not be freed, and the element type
    // has to be checked before casting it.
    fn_get_tensor_data           GetTensorMutableData;                   // 51
    fn_get_element_type          GetTensorElementType;                   // 60
    fn_get_dims_count            GetDimensionsCount;                     // 61
    // The caller supplies the array and its length, so GetDimensionsCount comes first to size it.
    fn_get_dims                  GetDimensions;                          // 62
    // The product of the dimensions: 2 x 3 x 4 gives 24, a scalar with no dimensions gives 1, and
    // a zero dimension gives 0.
    fn_get_element_count         GetTensorShapeElementCount;             // 64
    // Makes a new object that needs ReleaseTensorTypeAndShapeInfo, also when one of the queries on
    // it fails.
    fn_get_type_and_shape        GetTensorTypeAndShape;                  // 65
    fn_get_value_type            GetValueType;                           // 67
    fn_create_cpu_memory_info    CreateCpuMemoryInfo;                    // 69
    fn_allocator_free            AllocatorFree;                          // 76
    fn_get_default_allocator     GetAllocatorWithDefaultOptions;         // 78
    fn_release_status            ReleaseStatus;                          // 93
    fn_release_memory_info       ReleaseMemoryInfo;                      // 94
    fn_release_session           ReleaseSession;                         // 95
    fn_release_value             ReleaseValue;                           // 96
    fn_release_type_and_shape    ReleaseTensorTypeAndShapeInfo;          // 99
    fn_release_session_options   ReleaseSessionOptions;                  // 100
    fn_create_env_global_pools   CreateEnvWithGlobalThreadPools;         // 119
    // Makes a session use the environment's pools, so the environment must come from
    // CreateEnvWithGlobalThreadPools; with one from CreateEnv, creating the session fails.
    fn_disable_session_threads   DisablePerSessionThreads;               // 120
    fn_create_threading_options  CreateThreadingOptions;                 // 121
    fn_release_threading_options ReleaseThreadingOptions;                // 122
    // The count includes the calling thread: 8 means that 7 threads are created.
    fn_set_global_thread_count   SetGlobalIntraOpNumThreads;             // 147
    fn_set_global_thread_count   SetGlobalInterOpNumThreads;             // 148
    fn_set_global_create_thread  SetGlobalCustomCreateThreadFn;          // 199
    // This pointer arrives as the create callback's first argument, so what it points to must stay
    // alive while threads may still be created.
    fn_set_global_thread_options SetGlobalCustomThreadCreationOptions;   // 200
    // Receives the handles that the create callback returned, so the two callbacks must agree on
    // what a handle points to.
    fn_set_global_join_thread    SetGlobalCustomJoinThreadFn;            // 201
    // Keys and values are parallel arrays of the length given last.
    fn_append_provider           SessionOptionsAppendExecutionProvider;  // 216
    fn_set_ep_policy             SessionOptionsSetEpSelectionPolicy;     // 305
};

// The typed table, read once from the library's API-24 function table; fatal() when the library does not offer
// API version 24 (a wrong library next to the program is a broken installation, not a model error).
[[nodiscard]] const api & get() noexcept;

}  // namespace engine::ort
