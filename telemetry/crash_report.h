// The crash reporter: turns a fatal failure of any thread into crash-pending.json in the telemetry data folder,
// which the worker uploads at the next start. Installed once per process by init(), in front of fatal()'s own
// reporting and of the previous terminate handler.
#pragma once

#include "event.h"

#include <filesystem>       // std::filesystem::path
#include <source_location>  // std::source_location
#include <string>           // std::string
#include <string_view>      // std::string_view

namespace telemetry::detail {

inline constexpr std::size_t max_message_bytes   = 2000;
inline constexpr std::size_t max_backtrace_bytes = 8000;

// Replaces the user's home folder by "~" and the user name as a whole path element by "~" (from $USERPROFILE,
// $HOME, $USERNAME, $USER, read now; values shorter than 4, 4, 3, 3 bytes or not UTF-8 are skipped).
[[nodiscard]] std::string redact_user_paths(std::string_view text);

// The calling thread's call stack, one frame per line.
[[nodiscard]] std::string capture_backtrace();

// A report with the message and call stack made valid UTF-8, redacted and cut to their limits.
[[nodiscard]] CrashReport make_crash_report(std::string_view message, std::string location, std::string thread,
                                            std::string_view backtrace);

// Publishes `report` as `dir`/crash-pending.json unless that file exists; of two threads failing at once exactly
// one report lands, whole. False when nothing was written. Errors are swallowed.
bool publish_crash_report(const std::filesystem::path & dir, const CrashReport & report) noexcept;

// Writes the report of a failure of the calling thread when crash reporting is enabled and a data folder is known.
void write_crash_report(std::string_view message, std::string location) noexcept;

// Installs the crash hook of fatal() and the terminate handler; later calls do nothing.
void install_crash_reporter() noexcept;

}  // namespace telemetry::detail
