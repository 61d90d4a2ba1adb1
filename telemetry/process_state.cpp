// Atomics and a set-once cell; the cell's path is allocated once and kept for the life of the process.
#include "process_state.h"

#include <atomic>

namespace telemetry::detail {

// Lets any thread, including one that is just failing, read the telemetry switches and data folder
// without a lock. The two flags are plain atomic stores and loads; the folder is published once
// through a pointer and not freed afterwards, so a reader may keep the pointer it got.
static std::atomic<bool>                          g_analytics_blocked{false};
static std::atomic<bool>                          g_crash_reports_enabled{false};
static std::atomic<const std::filesystem::path *> g_data_dir{nullptr};

bool analytics_blocked() noexcept {
    return g_analytics_blocked.load();
}
void block_analytics() noexcept {
    g_analytics_blocked.store(true);
}

bool crash_reports_enabled() noexcept {
    return g_crash_reports_enabled.load();
}
void set_crash_reports_enabled(bool enabled) noexcept {
    g_crash_reports_enabled.store(enabled);
}

const std::filesystem::path * telemetry_data_dir() noexcept {
    // Pairs with the release in store_telemetry_data_dir(): whoever sees the pointer also sees the
    // finished path behind it.
    return g_data_dir.load(std::memory_order_acquire);
}

void store_telemetry_data_dir(const std::filesystem::path & dir) {
    if (g_data_dir.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    const auto *                  fresh    = new std::filesystem::path(dir);
    const std::filesystem::path * expected = nullptr;
    // When two threads both saw nullptr above, one exchange succeeds; the other thread deletes its
    // own copy, which nobody else has seen.
    if (!g_data_dir.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;
    }
}

}  // namespace telemetry::detail
