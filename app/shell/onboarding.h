// The onboarding marker: the file "onboarded" in the app's config folder, whose existence means the first-run
// wizard has been finished.
//
//     if (!app::shell::is_onboarded(host.app_data_dir())) { ... show the wizard ... }
//     auto done = app::shell::set_onboarded(host.app_data_dir(), true);   // writes the single byte "1"
#pragma once

#include <expected>    // std::expected
#include <filesystem>  // std::filesystem::path
#include <optional>    // std::optional
#include <string>      // std::string

namespace app::shell {

// app_data_dir / "onboarded", or none when the folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> onboarded_marker_path(
    const std::optional<std::filesystem::path> & app_data_dir);

// True when anything of the marker's name exists (after following links), or when the folder is unknown.
[[nodiscard]] bool is_onboarded(const std::optional<std::filesystem::path> & app_data_dir);

// on: creates the folder and writes "1"; off: deletes the marker, ignoring every failure. Fails with
// "no config directory" when the folder is unknown, or with the OS error text of a failed create or write.
[[nodiscard]] std::expected<void, std::string> set_onboarded(const std::optional<std::filesystem::path> & app_data_dir,
                                                             bool                                         on);

}  // namespace app::shell
