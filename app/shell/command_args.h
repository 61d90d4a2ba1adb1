// Reading a command's inputs: the call being served (its name, its JSON arguments and its reply) and one reader per
// argument type. The first input that fails rejects the reply with the text the front-end shows; the command then
// stops before any step of its own.
//
//     const auto x = c.arg("x", &app::shell::read_number);
//     if (!x) {
//         return;  // the reply is already rejected: "invalid args `x` for command `segment_point`: ..."
//     }
#pragma once

#include "app/shell/app_state.h"
#include "app/shell/dispatcher.h"
#include "support/json.h"

#include <cstdint>      // std::uint64_t
#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <memory>       // std::shared_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

namespace app::shell {

using support::json;

// One invocation while its inputs are gathered.
struct command_call {
    shell_context &                                  shell;
    std::string_view                                 name;
    bool                                             is_bytes = false;
    std::optional<json>                              args;  // the arguments when they are a JSON object
    const command_reply &                            reply;
    std::vector<std::pair<std::string, std::string>> repeated_member_keys;  // (argument key, repeated key)
    std::shared_ptr<AppState>                        state;                 // set before a command that needs it runs

    // The managed state, or a rejection naming it when nothing manages it yet.
    std::shared_ptr<AppState> managed_state() const;

    // Rejects the reply with the cause an argument under `key` was refused for.
    void reject_arg(std::string_view key, const std::string & cause) const;

    // The value under key, or a rejection for a bytes body or a missing key.
    const json * required(std::string_view key) const;

    template <class T>
    std::optional<T> arg(std::string_view key, std::expected<T, std::string> (*read)(const json &)) const {
        const json * value = required(key);
        if (!value) {
            return std::nullopt;
        }
        auto read_value = read(*value);
        if (!read_value) {
            reject_arg(key, read_value.error());
            return std::nullopt;
        }
        return std::move(*read_value);
    }

    // An optional text: absent, null, or arguments that are no object give none (the outer optional holds it).
    std::optional<std::optional<std::string>> optional_text(std::string_view key) const;
};

// A path the program writes to, or the cause it is refused for: a NUL (support::path_from_text), or "the path
// \"{path}\" is not absolute", since the program's working folder is nowhere the user chose.
[[nodiscard]] std::expected<std::filesystem::path, std::string> absolute_path(std::string_view text);

// Each reader answers the value, or the cause the front-end sees ("invalid type: ..., expected ...").
std::expected<std::string, std::string>              read_text(const json & value);
std::expected<std::vector<std::string>, std::string> read_texts(const json & value);
// Paths are texts that support::path_from_text takes (no NUL).
std::expected<std::filesystem::path, std::string>              read_path(const json & value);
std::expected<std::filesystem::path, std::string>              read_absolute_path(const json & value);
std::expected<std::vector<std::filesystem::path>, std::string> read_paths(const json & value);
std::expected<std::vector<std::uint64_t>, std::string>         read_indices(const json & value);
std::expected<float, std::string>                              read_number(const json & value);
std::expected<bool, std::string>                               read_boolean(const json & value);

}  // namespace app::shell
