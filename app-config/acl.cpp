// Capability grants of window `main`: the granted "plugin:" commands and the opener's URL scope.
#include "app-config/acl.h"

#include <algorithm>         // std::sort, std::binary_search
#include <initializer_list>  // std::initializer_list

namespace app_config {

namespace {

// Expands a per-module table of command names into a capability set, then judges commands and URLs
// against it. build_capabilities comes first and fills the window labels, the full command names
// and two URL patterns. check_command does a binary search and so depends on the names being
// sorted, while check_opener_url hands each pattern to glob_match. Both checks only read the set
// and return a refusal as an error text.
struct module_grants {
    std::string_view                        module;
    std::initializer_list<std::string_view> commands;
};

// The default set of each core module, the dialogs' default set and the opener's open_url: 96 commands. The
// layout is kept by hand: one entry per module, its commands filled to the width.
// clang-format off
const module_grants granted_table[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version", "host_version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"opener", {"open_url"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
    {"resources", {"close"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                "title"}},
};
// clang-format on

}  // namespace

bool is_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) {
        return false;
    }
    const auto bar = name.find('|', prefix.size());
    // The first bar after the prefix splits the name, and both sides must be non-empty:
    // "plugin:|open" has its bar at 7, the prefix length, and fails. Only the form is judged here;
    // the grant is looked up by check_command.
    return bar != std::string_view::npos && bar > prefix.size() && bar + 1 < name.size();
}

capabilities build_capabilities(std::string_view website) {
    capabilities caps;
    caps.window_patterns = {"main"};
    for (const auto & m : granted_table) {
        for (auto cmd : m.commands) {
            caps.granted.push_back("plugin:" + std::string(m.module) + "|" + std::string(cmd));
        }
    }
    // The binary search in check_command needs byte order, which the table does not have:
    // "host_version" stands after "version" in the app entry.
    std::sort(caps.granted.begin(), caps.granted.end());
    // Two patterns, because the second demands a slash after the host. A single "site*" would also
    // match a longer host name that merely begins with the site.
    caps.opener_allow = {std::string(website), std::string(website) + "/*"};
    return caps;
}

std::expected<void, std::string> check_command(const capabilities & caps, std::string_view window_label,
                                               bool local_page, std::string_view name) {
    // Labels are compared for equality here, not through glob_match, so a '*' in window_patterns
    // would stand only for itself.
    const bool window_ok =
        std::find(caps.window_patterns.begin(), caps.window_patterns.end(), window_label) != caps.window_patterns.end();
    const bool granted = std::binary_search(caps.granted.begin(), caps.granted.end(), name);
    // The three reasons for refusal share one text, so the caller cannot tell which condition
    // failed.
    if (!window_ok || !local_page || !granted) {
        return std::unexpected("Command " + std::string(name) + " not allowed by ACL");
    }
    return {};
}

std::expected<void, std::string> check_opener_url(const capabilities & caps, std::string_view url) {
    for (const auto & pattern : caps.opener_allow) {
        if (glob_match(pattern, url)) {
            return {};
        }
    }
    return std::unexpected("Not allowed to open url " + std::string(url));
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one back-track point: the last '*' seen and where its run started in the text.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star      = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Let the last '*' swallow one more character and retry what follows it. With "a*c"
            // and "abbbc", star_text moves from 1 to 4 until 'c' meets 'c'. Earlier stars need no
            // retry, since a later one can absorb whatever they would have taken.
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // The text is used up, so only stars, which may match nothing, can remain in the pattern:
    // "a**" matches "a", but "a*b" does not.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace app_config
