/*
 * Converts the settings record to and from JSON and keeps it in a file. Loading goes through path,
 * text, UTF-8 check, parse, repeated-key check and settings_from_json, and a failure at any step
 * ends in the all-unset record; saving passes its errors to the caller instead. The key names are
 * spelled out separately in the reader, the writer and the repeated-key list, so a new field has
 * to be added to all three.
 */
#include "app/shell/settings.h"

#include "support/text.h"
#include "support/file_io.h"

#include <algorithm>  // std::ranges::find

namespace app::shell {

static std::string mismatch(const json & value, const char * expected) {
    return "invalid type: " + support::describe_json(value) + ", expected " + expected;
}

// The first mismatch is returned at once and fields already read are dropped:
// {"gpu":"off","analytics":1} gives only the error about analytics, not a record with gpu set.
std::expected<Settings, std::string> settings_from_json(const json & value) {
    if (!value.is_object()) {
        return std::unexpected(mismatch(value, "struct Settings"));
    }
    Settings settings;
    if (const auto it = value.find("gpu"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::unexpected(mismatch(*it, "a string"));
        }
        settings.gpu = it->get<std::string>();
    }
    // Pairing each key with a member pointer lets one loop body fill both booleans.
    for (const auto & [key, field] :
         {std::pair{"analytics", &Settings::analytics}, std::pair{"checkUpdates", &Settings::check_updates}}) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) {
            continue;
        }
        if (!it->is_boolean()) {
            return std::unexpected(mismatch(*it, "a boolean"));
        }
        settings.*field = it->get<bool>();
    }
    return settings;
}

// The members in the order the settings file has always had them.
static std::string write_settings(const Settings & settings, support::object_writer::layout form) {
    return support::object_writer(form)
        .optional_string("gpu", settings.gpu)
        .optional_boolean("analytics", settings.analytics)
        .optional_boolean("checkUpdates", settings.check_updates)
        .finish();
}

std::string settings_to_json(const Settings & settings) {
    return write_settings(settings, support::object_writer::layout::compact);
}

std::string render_settings_file(const Settings & settings) {
    return write_settings(settings, support::object_writer::layout::pretty);
}

std::optional<std::filesystem::path> settings_path(const std::optional<std::filesystem::path> & app_data_dir) {
    if (!app_data_dir) {
        return std::nullopt;
    }
    return *app_data_dir / "settings.json";
}

Settings load_settings(const std::optional<std::filesystem::path> & app_data_dir) {
    const auto path = settings_path(app_data_dir);
    if (!path) {
        return {};
    }
    const auto text = support::read_whole_file(*path);
    if (!text || !support::is_valid_utf8(*text)) {
        return {};
    }
    const auto parsed = support::parse_json(*text);
    if (!parsed) {
        return {};
    }
    // A key of the record given twice makes the whole file invalid; other repeated keys are skipped.
    for (const char * key : {"gpu", "analytics", "checkUpdates"}) {
        // This has to be checked here because settings_from_json does not look at repeats and
        // would accept the value.
        if (std::ranges::find(parsed->repeated_keys, key) != parsed->repeated_keys.end()) {
            return {};
        }
    }
    // The mismatch text is dropped, so a caller cannot tell an invalid file from a missing one.
    auto settings = settings_from_json(parsed->value);
    return settings ? *settings : Settings{};
}

std::expected<void, std::string> save_settings(const std::optional<std::filesystem::path> & app_data_dir,
                                               const Settings &                             settings) {
    const auto path = settings_path(app_data_dir);
    if (!path) {
        return std::unexpected(std::string("cannot resolve the app config directory"));
    }
    // The folder must exist before the file can be written into it; if it cannot be made, no write
    // is attempted.
    if (auto made = support::create_folders(path->parent_path()); !made) {
        return made;
    }
    return support::write_file_replacing(*path, render_settings_file(settings));
}

}  // namespace app::shell
