// The file list of a drop, from text/uri-list to paths, and the event payload that carries it to the page.
#include "desktop/drop_list.h"

#include "desktop/asset_scope.h"
#include "support/path_text.h"

#include <nlohmann/json.hpp>

namespace desktop {

namespace {

// Only `text` is folded to lower case, so `prefix` must already be lower case: "FILE:" matches
// "file:", but nothing containing an upper-case ASCII letter can match a prefix written "FILE:".
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> parse_uri_list(std::string_view text) {
    std::vector<std::string> paths;
    std::size_t              start = 0;
    // `start` ends at size() + 1 after a last line without a newline, which stops the loop. Text
    // ending in a newline gets one more turn with an empty line, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start                 = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (line.empty() || line.front() == '#' || !iequals_prefix(line, "file:")) {
            continue;
        }
        std::string_view rest = line.substr(5);
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            const std::size_t slash = rest.find('/');
            if (slash == std::string_view::npos) {
                continue;
            }
            const std::string_view host = rest.substr(0, slash);
            if (!host.empty() && host != "localhost") {
                continue;
            }
            rest.remove_prefix(slash);
        }
        if (!rest.starts_with("/")) {
            continue;
        }
        // Decoding waits until the host is split off, so an escaped slash cannot shift that split.
        // The path check needs the decoded text, where "%00" has become a real NUL.
        auto decoded = percent_decode(rest);
        if (!decoded || !support::path_from_text(*decoded, "a dropped file")) {
            continue;
        }
        paths.push_back(std::move(*decoded));
    }
    return paths;
}

std::string drop_payload(const std::vector<std::string> & paths, double x, double y) {
    nlohmann::json j;
    j["type"]  = "drop";
    j["paths"] = nlohmann::json::array();
    for (const auto & p : paths) {
        // Paths that are not valid UTF-8 cannot be written as JSON text; they are left out.
        try {
            (void)nlohmann::json(p).dump();
            // Reached only when the trial dump succeeded. A single bad path in the array would
            // make the final dump throw and lose the whole payload.
            j["paths"].push_back(p);
        } catch (const nlohmann::json::exception &) {
        }
    }
    j["position"] = {{"x", x}, {"y", y}};
    return j.dump(-1, ' ', true);
}

}  // namespace desktop
