// The user's settings: the record, its JSON form and the file settings.json in the app's config folder.
//
//     app::shell::Settings settings = app::shell::load_settings(host.app_data_dir());   // never fails
//     settings.gpu = "off";
//     if (auto saved = app::shell::save_settings(host.app_data_dir(), settings); !saved) { ... saved.error() ... }
#pragma once

#include <expected>    // std::expected
#include <filesystem>  // std::filesystem::path
#include <optional>    // std::optional
#include <string>      // std::string

#include "support/json.h"

namespace app::shell {

using support::json;

// Every field may be unset; an unset field is written as null and nothing fills in a default.
struct Settings {
    std::optional<std::string> gpu;            // only the exact text "off" moves the engine to the CPU
    std::optional<bool>        analytics;      // false switches usage statistics and crash reports off
    std::optional<bool>        check_updates;  // JSON key "checkUpdates"; read by the front-end only

    bool operator==(const Settings &) const = default;
};

// Reads a record from a JSON object: absent and null keys leave a field unset, keys outside the record are
// skipped. Fails with a type-mismatch description naming "struct Settings", "a string" or "a boolean".
[[nodiscard]] std::expected<Settings, std::string> settings_from_json(const json & value);

// Compact JSON object with the keys gpu, analytics, checkUpdates in this order, unset fields as null.
[[nodiscard]] std::string settings_to_json(const Settings & settings);

// The file's layout: "{", one line per key (two-space indent, "key": value), "}", LF line ends, no final break.
[[nodiscard]] std::string render_settings_file(const Settings & settings);

// app_data_dir / "settings.json", or none when the folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> settings_path(
    const std::optional<std::filesystem::path> & app_data_dir);

// The record in the file; a missing, unreadable or invalid file in any way gives the all-unset record.
[[nodiscard]] Settings load_settings(const std::optional<std::filesystem::path> & app_data_dir);

// Creates the folder and replaces the file with the rendered record. Fails with "cannot resolve the app config
// directory" when the folder is unknown, else with the OS error text.
[[nodiscard]] std::expected<void, std::string> save_settings(const std::optional<std::filesystem::path> & app_data_dir,
                                                             const Settings &                             settings);

}  // namespace app::shell
