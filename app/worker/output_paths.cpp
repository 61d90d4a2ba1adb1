// The output paths the worker derives (a batch's `_erased.png` file, the numbered files of a separate export) and
// the error text for a file that could not be written; no disk access.
#include "app/worker/output_paths.h"

#include "support/text.h"

#include <string>  // std::string, std::to_string

namespace app::worker {

namespace {

// The path without trailing separators ("a/b/" names the entry b of a), keeping a root alone as it is.
std::filesystem::path without_trailing_separators(const std::filesystem::path & path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// The file stem (name without its last extension; ".name" stays whole) when there is one and it is valid UTF-8.
std::optional<std::string> file_stem_text(const std::filesystem::path & path) {
    const auto trimmed = without_trailing_separators(path);
    if (!trimmed.has_filename() || trimmed.filename() == ".." || trimmed.filename() == ".") {
        return std::nullopt;
    }
    std::string stem = trimmed.stem().string();
    if (stem.empty() || !support::is_valid_utf8(stem)) {
        return std::nullopt;
    }
    return stem;
}

}  // namespace

std::filesystem::path folder_of(const std::filesystem::path & path) {
    const auto trimmed = without_trailing_separators(path);
    if (trimmed.empty() || trimmed.relative_path().empty()) {
        return ".";
    }
    return trimmed.parent_path();
}

std::string could_not_save(const std::filesystem::path & path, const std::string & cause) {
    return "could not save " + path.string() + ": " + cause;
}

std::filesystem::path batch_output_path(const std::filesystem::path &                input,
                                        const std::optional<std::filesystem::path> & out_dir, std::size_t n) {
    const std::string           stem   = file_stem_text(input).value_or("image");
    const std::filesystem::path folder = out_dir ? *out_dir : folder_of(input);
    const std::string           number = n >= 2 ? "_" + std::to_string(n) : "";
    return folder / (stem + "_erased" + number + ".png");
}

std::filesystem::path numbered_path(const std::filesystem::path & path, std::size_t n) {
    if (n < 2) {
        return path;
    }
    // A new path, not replace_filename(): libstdc++'s leaves a path that the failed allocation cut short broken,
    // and its destructor then crashes.
    return path.parent_path() / (path.stem().string() + "_" + std::to_string(n) + path.extension().string());
}

std::filesystem::path separate_cutout_path(const std::filesystem::path & dest, std::size_t n) {
    const std::string stem = file_stem_text(dest).value_or("cutout");
    return folder_of(dest) / (stem + "_" + std::to_string(n) + ".png");
}

}  // namespace app::worker
