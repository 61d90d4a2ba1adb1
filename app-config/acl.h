// Capability grants: which "plugin:" commands a page may call, and which URLs the opener may open.
//
// The application's own commands need no grant. A "plugin:<module>|<command>" call runs only when the calling window
// is `main`, the page is the embedded one, and the command is in the granted set; the opener's open_url also needs
// its URL to match the scope built from the maker's web site.
//
//     auto ok = app_config::check_command(ctx.acl, "main", /*local_page=*/true, "plugin:dialog|open");
//     if (!ok) reply.reject(ok.error());   // "Command plugin:window|close not allowed by ACL"
#pragma once

#include <expected>     // std::expected
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace app_config {

struct capabilities {
    std::vector<std::string> window_patterns;  // {"main"}
    std::vector<std::string> granted;          // the 96 full command names, sorted
    std::vector<std::string> opener_allow;     // URL patterns; '*' matches any run of characters, case-sensitive
};

// True for names of the "plugin:<module>|<command>" form.
[[nodiscard]] bool is_plugin_command(std::string_view name);

// The capability tables of window `main`; `website` is the maker's https root address (no trailing slash).
[[nodiscard]] capabilities build_capabilities(std::string_view website);

// Admits or refuses a "plugin:" command. Refusal text: "Command <name> not allowed by ACL".
[[nodiscard]] std::expected<void, std::string> check_command(const capabilities & caps, std::string_view window_label,
                                                             bool local_page, std::string_view name);

// Admits or refuses a URL for plugin:opener|open_url. Refusal text: "Not allowed to open url <url>".
[[nodiscard]] std::expected<void, std::string> check_opener_url(const capabilities & caps, std::string_view url);

// '*' matches any run of characters (slashes too); everything else matches itself, case-sensitively.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace app_config
