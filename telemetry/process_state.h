// The process-wide switches of telemetry: filled by init(), changed by set_analytics(), read by the crash hook on
// whichever thread fails. Lock-free: atomics and a set-once cell.
#pragma once

#include <filesystem>  // std::filesystem::path

namespace telemetry::detail {

// An external opt-out is in force for this run (set once by init, never cleared).
[[nodiscard]] bool analytics_blocked() noexcept;
void               block_analytics() noexcept;

// Analytics, and with it crash reporting, is enabled.
[[nodiscard]] bool crash_reports_enabled() noexcept;
void               set_crash_reports_enabled(bool enabled) noexcept;

// The telemetry data folder for the crash hook; the first value stored stays. nullptr until one was stored.
[[nodiscard]] const std::filesystem::path * telemetry_data_dir() noexcept;
void                                        store_telemetry_data_dir(const std::filesystem::path & dir);

}  // namespace telemetry::detail
