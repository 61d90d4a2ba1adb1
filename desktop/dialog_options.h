// The options of the page's dialog calls (plugin:dialog|open, |save, |message), read from their JSON arguments.
//
//     auto o = desktop::read_dialog_options(R"({"options":{"multiple":true,"filters":[...]}})");
//     for (auto& f : o->filters) add_filter(f.name, f.patterns);   // patterns match any letter case
#pragma once

#include <expected>     // std::expected
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace desktop {

struct file_filter {
    std::string              name;
    std::vector<std::string> patterns;  // glob patterns, one per extension: "*.[pP][nN][gG]"
};

struct dialog_options {
    std::string              title;
    bool                     multiple  = false;
    bool                     directory = false;
    std::vector<file_filter> filters;
    std::string              default_path;  // a file name, or a path whose folder the dialog starts in
    // message dialogs
    std::string message;
    std::string kind;  // "info", "warning" or "error"
};

// Reads {"options":{...}} (or the options object itself). Unknown keys are ignored; a key of the wrong type fails
// with "invalid dialog options: <key>", a defaultPath that support::path_from_text refuses with its sentence.
[[nodiscard]] std::expected<dialog_options, std::string> read_dialog_options(std::string_view args_json);

// "*.<ext>" with every letter as a two-letter class, so the filter matches any letter case; "*" stays "*".
[[nodiscard]] std::string case_insensitive_glob(std::string_view extension);

// The reply of an open dialog: null when cancelled, the path, or the list of paths with `multiple`.
[[nodiscard]] std::string open_dialog_reply(const std::vector<std::string> & chosen, bool multiple);

}  // namespace desktop
