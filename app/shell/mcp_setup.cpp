#include "app/shell/mcp_setup.h"

#include "support/file_io.h"
#include "support/json_splice.h"
#include "support/text.h"

#include <sys/stat.h>  // stat

namespace app::shell {

using support::number_changed_by_rewriting;
using support::text_with_member;
using support::text_without_member;

namespace {

constexpr const char * server_entry = "ulvarnest-zorvik";
constexpr const char * config_name  = "claude_desktop_config.json";

bool is_folder(const std::filesystem::path & path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_exists(const std::filesystem::path & path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// The path as text to show: bytes that are not UTF-8 become U+FFFD.
std::string display_text(const std::filesystem::path & path) {
    return support::to_valid_utf8(path.native());
}

// The server's path as the command an MCP client starts, or none when the path is not UTF-8 text. JSON holds only
// Unicode text, and a path with U+FFFD in place of its own bytes names no file: a client could never start it.
std::optional<std::string> command_text(const std::filesystem::path & server) {
    if (!support::is_valid_utf8(server.native())) {
        return std::nullopt;
    }
    return server.native();
}

bool has_entry(const ordered_json & config) {
    if (!config.is_object()) {
        return false;
    }
    const auto servers = config.find("mcpServers");
    return servers != config.end() && servers->is_object() && servers->contains(server_entry);
}

// The file's JSON value; else why it cannot be read, as " (<cause>)" for a message, empty when the file could not be
// opened or read at all.
std::expected<ordered_json, std::string> read_config_text(const std::optional<std::string> & text) {
    if (!text) {
        return std::unexpected(std::string());
    }
    if (!support::is_valid_utf8(*text)) {
        return std::unexpected(std::string(" (not UTF-8 text)"));
    }
    auto parsed = support::parse_json_in_order(*text);
    if (!parsed) {
        return std::unexpected(" (" + parsed.error() + ")");
    }
    return std::move(*parsed);
}

// Writes the user's own text with only this program's entry changed in it. The edit must read back as exactly the
// configuration that writing it whole would have given, member order included; an edit that does not is never
// written, the file keeps what it had.
std::expected<void, std::string> write_spliced(const std::filesystem::path & path, const std::string & text,
                                               const ordered_json & config) {
    const auto spliced = support::parse_json_in_order(text);
    if (!spliced || *spliced != config) {
        return std::unexpected(std::string("the edited ") + config_name +
                               " would not read back as intended; not touching it");
    }
    return support::write_file_replacing(path, text);
}

}  // namespace

std::optional<std::filesystem::path> mcp_server_exe_path(const mcp_places & places) {
    if (!places.executable_dir) {
        return std::nullopt;
    }
    auto        path = *places.executable_dir / "zorvik-mcp";
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> claude_config_path(const mcp_places & places) {
    if (!places.config_base) {
        return std::nullopt;
    }
    return *places.config_base / "Claude" / config_name;
}

std::optional<ordered_json> read_claude_config(const mcp_places & places) {
    const auto path = claude_config_path(places);
    if (!path) {
        return std::nullopt;
    }
    auto read = read_config_text(support::read_whole_file(*path));
    if (!read) {
        return std::nullopt;
    }
    return std::move(*read);
}

std::string mcp_snippet(std::string_view server_path) {
    json snippet                                   = json::object();
    snippet["mcpServers"][server_entry]["command"] = std::string(server_path);
    return support::pretty_json(snippet);
}

std::string mcp_info_json(const mcp_places & places) {
    const auto        exe         = mcp_server_exe_path(places);
    const auto        config_path = claude_config_path(places);
    const bool        installed   = config_path && is_folder(config_path->parent_path());
    const auto        config      = read_claude_config(places);
    const bool        configured  = config && has_entry(*config);
    const auto        command     = exe ? command_text(*exe) : std::nullopt;
    const std::string exe_text    = exe ? support::json_quote(display_text(*exe)) : "null";
    const std::string snippet     = command ? support::json_quote(mcp_snippet(*command)) : "null";
    return "{\"exe\":" + exe_text + ",\"claudeInstalled\":" + (installed ? "true" : "false") +
           ",\"claudeConfigured\":" + (configured ? "true" : "false") + ",\"snippet\":" + snippet + "}";
}

std::expected<void, std::string> mcp_add_claude(const mcp_places & places) {
    const auto exe = mcp_server_exe_path(places);
    if (!exe) {
        return std::unexpected(std::string("zorvik-mcp was not found next to the app. Reinstalling fixes this."));
    }
    const auto command = command_text(*exe);
    if (!command) {
        return std::unexpected("the path of zorvik-mcp is not UTF-8 text (" + display_text(*exe) +
                               "), so Claude Desktop could not start it from there. Moving the app to a folder "
                               "whose path is UTF-8 text fixes this.");
    }
    const auto path = claude_config_path(places);
    if (!path) {
        return std::unexpected(std::string("cannot resolve $XDG_CONFIG_HOME"));
    }
    if (!is_folder(path->parent_path())) {
        return std::unexpected("Claude Desktop does not seem to be installed (no folder " +
                               display_text(path->parent_path()) +
                               "). Install it from claude.ai/download, or use the config snippet with another MCP "
                               "client.");
    }
    std::optional<std::string> text;  // the file's, when there is one
    ordered_json               config = ordered_json::object();
    if (path_exists(*path)) {
        // An existing file that cannot be read as JSON is the user's data: never replace it with our own.
        text      = support::read_whole_file(*path);
        auto read = read_config_text(text);
        if (!read) {
            return std::unexpected(std::string(config_name) + " could not be read as JSON" + read.error() +
                                   "; not touching it");
        }
        config = std::move(*read);
    }
    if (!config.is_object()) {
        return std::unexpected(std::string(config_name) + " is not a JSON object; not touching it");
    }
    if (!config.contains("mcpServers")) {
        config["mcpServers"] = ordered_json::object();
    }
    auto & servers = config["mcpServers"];
    if (!servers.is_object()) {
        return std::unexpected(std::string("the mcpServers entry in ") + config_name + " is not an object");
    }
    // Both ways of writing take the same text of the path, so the edit reads back as the whole rewrite would.
    servers[server_entry] = ordered_json{{"command", *command}};
    if (!text || !number_changed_by_rewriting(*text)) {
        return support::write_file_replacing(*path, support::pretty_json(config));
    }
    const std::string entry = "{\"command\": " + support::json_quote(*command) + "}";
    return write_spliced(*path, text_with_member(*text, {"mcpServers", server_entry}, entry), config);
}

std::expected<void, std::string> mcp_remove_claude(const mcp_places & places) {
    const auto path = claude_config_path(places);
    if (!path) {
        return std::unexpected(std::string("cannot resolve $XDG_CONFIG_HOME"));
    }
    const auto text   = support::read_whole_file(*path);
    auto       config = read_config_text(text);
    if (!config || !has_entry(*config)) {
        return {};
    }
    (*config)["mcpServers"].erase(server_entry);
    if (!number_changed_by_rewriting(*text)) {
        return support::write_file_replacing(*path, support::pretty_json(*config));
    }
    return write_spliced(*path, text_without_member(*text, {"mcpServers", server_entry}), *config);
}

}  // namespace app::shell
