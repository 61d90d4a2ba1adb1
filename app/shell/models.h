// The model catalogue: the eight files the engine needs, where they come from, and the per-user model folder.
//
//     auto folder = app::shell::models_dir(host.app_local_data_dir());      // ~/.local/share/com.ulvarnest.zorvik/models/zorvik
//     for (const app::shell::ModelFile& file : app::model_catalogue) {
//         bool done = folder && app::shell::model_file_present(*folder, file.file_name, file.file_size);
//     }
#pragma once

#include <array>        // std::array
#include <cstdint>      // std::uint64_t
#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace app::shell {

// One catalogue entry. The download address is origin + base_path + "/" + file_name, where the origin is the
// maker's model host (default_model_origin) unless a caller names another one.
struct ModelFile {
    std::string_view base_path;  // "/models/sam3" or "/models/restore"
    std::string_view file_name;  // the name on the host and inside the model folder
    std::uint64_t    file_size;  // exact size of the complete file in bytes
};

inline constexpr std::array<ModelFile, 8> model_catalogue{{
    {"/models/sam3", "LICENSE", 7'353},
    {"/models/sam3", "sam3_decoder_fp16.onnx", 1'711'384},
    {"/models/sam3", "sam3_decoder_fp16.onnx.data", 63'904'832},
    {"/models/sam3", "sam3_language_encoder_fp16.onnx", 1'397'678},
    {"/models/sam3", "sam3_language_encoder_fp16.onnx.data", 807'589'888},
    {"/models/sam3", "sam3_image_encoder_fp16.onnx", 2'512'627},
    {"/models/sam3", "sam3_image_encoder_fp16.onnx.data", 914'158'592},
    {"/models/restore", "migan_pipeline_v2.onnx", 28'079'181},
}};

// The sum of the catalogue sizes: 1,819,361,535 bytes.
inline constexpr std::uint64_t model_total_bytes = [] {
    std::uint64_t total = 0;
    for (const auto & file : model_catalogue) {
        total += file.file_size;
    }
    return total;
}();

// "https://" followed by the model host chosen when the program was built (CMake setting ZORVIK_MODEL_HOST).
[[nodiscard]] std::string default_model_origin();

// The entry's base address under origin: origin followed by its base path, no trailing slash.
[[nodiscard]] std::string model_base_url(std::string_view origin, const ModelFile & file);

// app_local_data_dir / "models" / "zorvik"; "unknown path" when the local data folder is unknown. Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> models_dir(
    const std::optional<std::filesystem::path> & app_local_data_dir);

// True exactly when the metadata of folder/name can be read (following links) and reports expected_size bytes.
[[nodiscard]] bool model_file_present(const std::filesystem::path & folder, std::string_view name,
                                      std::uint64_t expected_size);

// The part file of a catalogue file: its name followed by ".part", in the same folder.
[[nodiscard]] std::filesystem::path model_part_path(const std::filesystem::path & folder, std::string_view name);

}  // namespace app::shell
