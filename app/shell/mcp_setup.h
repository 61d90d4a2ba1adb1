// Registering the companion MCP server (zorvik-mcp, next to the program) with Claude Desktop.
//
// Claude Desktop keeps its configuration in $XDG_CONFIG_HOME/Claude/claude_desktop_config.json (default
// ~/.config/...); this program's entry is mcpServers["ulvarnest-zorvik"] = {"command": "<path of zorvik-mcp>"}.
//
//     const app::shell::mcp_places places{host.executable_dir(), host.user_config_base()};
//     std::string info = app::shell::mcp_info_json(places);           // {"exe":...,"claudeInstalled":...,...}
//     if (auto added = app::shell::mcp_add_claude(places); !added) { ... added.error() ... }
#pragma once

#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "support/json.h"

namespace app::shell {

using support::json;
using support::ordered_json;

// Where to look: the folder of the running executable and the user's configuration base ($XDG_CONFIG_HOME or
// ~/.config); either may be unknown.
struct mcp_places {
    std::optional<std::filesystem::path> executable_dir;
    std::optional<std::filesystem::path> config_base;
};

// executable_dir/zorvik-mcp when it is a file (after following links), else none.
[[nodiscard]] std::optional<std::filesystem::path> mcp_server_exe_path(const mcp_places & places);

// config_base/Claude/claude_desktop_config.json, or none when the base is unknown. Tests nothing on disk.
[[nodiscard]] std::optional<std::filesystem::path> claude_config_path(const mcp_places & places);

// The configuration file's JSON value (any kind, members in the file's order), or none when it is missing,
// unreadable, not UTF-8 or not JSON.
[[nodiscard]] std::optional<ordered_json> read_claude_config(const mcp_places & places);

// The seven-line pretty snippet {"mcpServers": {"ulvarnest-zorvik": {"command": server_path}}}.
[[nodiscard]] std::string mcp_snippet(std::string_view server_path);

// {"exe":...,"claudeInstalled":...,"claudeConfigured":...,"snippet":...}; never fails. "exe" shows the server's path
// with U+FFFD for bytes that are not UTF-8; "snippet" is null then, as when there is no server: JSON can only hold
// the path as Unicode text, and the replaced path names no file.
[[nodiscard]] std::string mcp_info_json(const mcp_places & places);

// Adds or replaces this program's entry and rewrites the whole file (pretty; the members the file had keep their
// order, a new entry comes last, a replaced one keeps its place). A file holding a number that would not come back
// in the same characters (an integer beyond 64 bits, a decimal longer than a double holds, -0, 1e5 written back as
// 100000.0) keeps its own text instead, with only the entry put into it. Refuses, and leaves the file as it was,
// when the server is missing, its path is not UTF-8 text (the entry could name no file), the config base is unknown,
// Claude Desktop's folder is missing, the file exists but is not a readable JSON object (the reader's cause in
// brackets: "(number overflow parsing '1e400')"), its mcpServers member is not an object, or the file's own text
// with the entry put in would not read back as the configuration intended.
[[nodiscard]] std::expected<void, std::string> mcp_add_claude(const mcp_places & places);

// Removes this program's entry when there is one and rewrites the file as adding does (the file's own text with
// only the entry taken out when a number would not come back as written); anything else leaves the file untouched.
// Fails only when the config base is unknown, the write fails, or the file's own text with the entry taken out
// would not read back as the configuration intended (the file is then left as it was).
[[nodiscard]] std::expected<void, std::string> mcp_remove_claude(const mcp_places & places);

}  // namespace app::shell
