// The external opt-outs that an administrator or the user can set outside the program: the marker file
// no_analytics.txt beside the executable or in the data folder, and the DisableAnalytics file under
// $XDG_CONFIG_HOME/ulvarnest, then under each $XDG_CONFIG_DIRS entry.
#pragma once

#include <filesystem>   // std::filesystem::path
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace telemetry::detail {

// True when an opt-out is found; looks in the order above and stops at the first. Reads the environment now.
// With an empty `app_data_dir` the data-folder marker is not looked for.
[[nodiscard]] bool check_external_opt_out(const std::filesystem::path & app_data_dir);

// Judges the text of a DisableAnalytics file: trailing NULs dropped, trimmed, ASCII letters lower-cased, then on
// when exactly "1", "on", "yes" or "true".
[[nodiscard]] bool reads_as_on(std::string_view contents);

// The DisableAnalytics files in the order they are consulted.
[[nodiscard]] std::vector<std::filesystem::path> disable_analytics_files();

}  // namespace telemetry::detail
