/*
 * Builds the addresses and paths of catalogue files and judges a file complete by its size alone,
 * without reading its content. The downloader uses that check to skip finished files.
 */
#include "app/shell/models.h"

#include <sys/stat.h>  // stat

namespace app::shell {

std::string default_model_origin() {
    // The macro must expand to a string literal, because only adjacent literals join this way.
    return "https://" ZORVIK_MODEL_HOST;
}

std::string model_base_url(std::string_view origin, const ModelFile & file) {
    return std::string(origin) + std::string(file.base_path);
}

std::expected<std::filesystem::path, std::string> models_dir(
    const std::optional<std::filesystem::path> & app_local_data_dir) {
    if (!app_local_data_dir) {
        return std::unexpected(std::string("unknown path"));
    }
    return *app_local_data_dir / "models" / "zorvik";
}

bool model_file_present(const std::filesystem::path & folder, std::string_view name, std::uint64_t expected_size) {
    struct stat info{};
    const auto  path = folder / name;
    // st_size is read only after stat succeeds; a file one byte short or long counts as absent.
    return ::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == expected_size;
}

std::filesystem::path model_part_path(const std::filesystem::path & folder, std::string_view name) {
    return folder / (std::string(name) + ".part");
}

}  // namespace app::shell
