// What the model folder holds: installed or not, and how many catalogue bytes are on disk (part files included).
//
//     auto status = app::shell::model_status(app::shell::models_dir(local_dir));
//     if (status) { std::string reply = app::shell::model_status_json(*status); }   // {"installed":false,...}
#pragma once

#include <cstdint>     // std::uint64_t
#include <expected>    // std::expected
#include <filesystem>  // std::filesystem::path
#include <string>      // std::string

namespace app::shell {

struct ModelStatus {
    bool          installed = false;  // every catalogue file present with exactly its size
    std::uint64_t total     = 0;      // always the catalogue total
    std::uint64_t received  = 0;      // complete files at their catalogue size plus the length of every other part file
};

// Looks only at metadata; fails with the folder's own error text when the folder is unknown.
[[nodiscard]] std::expected<ModelStatus, std::string> model_status(
    const std::expected<std::filesystem::path, std::string> & folder);

// {"installed":...,"total":...,"received":...}
[[nodiscard]] std::string model_status_json(const ModelStatus & status);

}  // namespace app::shell
