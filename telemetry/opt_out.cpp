// External opt-outs. Every error while looking counts as "no opt-out here" and the search goes on.
#include "opt_out.h"

#include "support/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace telemetry::detail {

// Looks for a reason to keep analytics off: first marker files, whose mere existence counts, then
// DisableAnalytics files, whose text is judged. check_external_opt_out() walks both kinds and ends
// at the first hit. A file that reads as off does not settle the matter; the later ones are still
// read. Paths are built from the environment at each call, and nothing is cached.
static constexpr const char * marker_name = "no_analytics.txt";
// A DisableAnalytics file longer than this is no opt-out; a real one holds a word.
static constexpr std::uintmax_t max_value_bytes = 64 * 1024;

// Exists (links followed) and is not a folder.
static bool is_marker(const std::filesystem::path & path) {
    // A dangling link makes stat() fail and so is no marker.
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

static std::optional<std::filesystem::path> executable_dir() {
    std::error_code             ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) {
        return std::nullopt;
    }
    return exe.parent_path();
}

bool reads_as_on(std::string_view contents) {
    // NULs go before white space, so "on\n\0" becomes "on\n" and then "on". A NUL inside the text
    // stays and makes the comparison fail.
    while (!contents.empty() && contents.back() == '\0') {
        contents.remove_suffix(1);
    }
    const std::string valid = support::to_valid_utf8(contents);
    std::string       word(support::trim_white_space(valid));
    for (char & c : word) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return word == "1" || word == "on" || word == "yes" || word == "true";
}

static std::optional<std::string> env_path(const char * name) {
    const char * value = std::getenv(name);
    // A variable set to nothing counts as unset, so an empty XDG_CONFIG_HOME leads to HOME and an
    // empty XDG_CONFIG_DIRS to /etc/xdg.
    if (value == nullptr || value[0] == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::vector<std::filesystem::path> disable_analytics_files() {
    const std::filesystem::path        leaf = std::filesystem::path("ulvarnest") / "DisableAnalytics";
    std::vector<std::filesystem::path> files;
    // Relative XDG entries are ignored, as the base-directory rules ask.
    if (const auto config_home = env_path("XDG_CONFIG_HOME"); config_home && config_home->front() == '/') {
        files.push_back(std::filesystem::path(*config_home) / leaf);
    } else if (const auto home = env_path("HOME"); home && home->front() == '/') {
        files.push_back(std::filesystem::path(*home) / ".config" / leaf);
    }
    const std::string dirs = env_path("XDG_CONFIG_DIRS").value_or("/etc/xdg");
    std::size_t       pos  = 0;
    // For "x::/d" (5 bytes) the entries are "x" at 0, "" at 2 and "/d" at 3; only the last is
    // absolute. pos then becomes 6 and the loop ends.
    while (pos <= dirs.size()) {
        // find() gives npos after the last colon; min() turns that into the end of the text.
        const std::size_t colon = std::min(dirs.find(':', pos), dirs.size());
        const std::string entry = dirs.substr(pos, colon - pos);
        if (!entry.empty() && entry.front() == '/') {
            files.push_back(std::filesystem::path(entry) / leaf);
        }
        pos = colon + 1;
    }
    return files;
}

static bool file_reads_as_on(const std::filesystem::path & path) {
    std::error_code ec;
    // Checked before opening, because opening a FIFO for reading would block until a writer came.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > max_value_bytes) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && reads_as_on(contents);
}

bool check_external_opt_out(const std::filesystem::path & app_data_dir) {
    if (const auto dir = executable_dir(); dir && is_marker(*dir / marker_name)) {
        return true;
    }
    // Joined to an empty folder, the marker name would be a relative path and be looked up in the
    // current directory.
    if (!app_data_dir.empty() && is_marker(app_data_dir / marker_name)) {
        return true;
    }
    for (const std::filesystem::path & file : disable_analytics_files()) {
        if (file_reads_as_on(file)) {
            return true;
        }
    }
    return false;
}

}  // namespace telemetry::detail
