/*
 * Keeps the first-run state as the existence of one file, whose path both the check and the setter
 * take from onboarded_marker_path.
 */
#include "app/shell/onboarding.h"

#include "support/file_io.h"

#include <sys/stat.h>  // stat
#include <unistd.h>    // unlink

namespace app::shell {

std::optional<std::filesystem::path> onboarded_marker_path(const std::optional<std::filesystem::path> & app_data_dir) {
    if (!app_data_dir) {
        return std::nullopt;
    }
    return *app_data_dir / "onboarded";
}

bool is_onboarded(const std::optional<std::filesystem::path> & app_data_dir) {
    const auto path = onboarded_marker_path(app_data_dir);
    if (!path) {
        return true;  // no folder to keep the marker in: never trap the user in the wizard
    }
    struct stat info{};
    // The content is not read, so an empty marker counts as well.
    return ::stat(path->c_str(), &info) == 0;
}

std::expected<void, std::string> set_onboarded(const std::optional<std::filesystem::path> & app_data_dir, bool on) {
    const auto path = onboarded_marker_path(app_data_dir);
    if (!path) {
        return std::unexpected(std::string("no config directory"));
    }
    if (!on) {
        ::unlink(path->c_str());
        return {};
    }
    // The folder must exist before the file can be created. An empty app_data_dir gives the bare
    // name "onboarded", which has no parent to create.
    if (path->has_parent_path()) {
        if (auto made = support::create_folders(path->parent_path()); !made) {
            return made;
        }
    }
    return support::write_file_in_place(*path, "1");
}

}  // namespace app::shell
