// Per-user folders of Zorvik, resolved from the environment at every call (tests change it while running).
//
//     auto dir = desktop::config_dir();          // $XDG_CONFIG_HOME/com.ulvarnest.zorvik or ~/.config/...
//     if (!dir) return std::unexpected(dir.error());
//
// An XDG variable counts only when it holds an absolute path; otherwise the default under $HOME is used. When HOME
// is needed and is unset, empty or relative, the call fails with a text naming the variable. No folder is created.
#pragma once

#include <expected>    // std::expected
#include <filesystem>  // std::filesystem::path
#include <string>      // std::string

namespace desktop {

inline constexpr const char * app_identifier = "com.ulvarnest.zorvik";

using path_result = std::expected<std::filesystem::path, std::string>;

[[nodiscard]] path_result config_dir();        // $XDG_CONFIG_HOME/<id>   (settings, onboarding, telemetry files)
[[nodiscard]] path_result data_dir();          // $XDG_DATA_HOME/<id>     (models)
[[nodiscard]] path_result cache_dir();         // $XDG_CACHE_HOME/<id>    (previews in view/)
[[nodiscard]] path_result user_config_base();  // $XDG_CONFIG_HOME itself (Claude's folder lives under it)
[[nodiscard]] path_result executable_dir();    // folder of /proc/self/exe

}  // namespace desktop
