/*
 * Reads the arguments of a command call out of JSON and turns bad input into refusals. The
 * command_call methods find a value by key and reject the reply themselves when they cannot
 * deliver one. The free read functions convert a value that was found and return the cause as
 * text, without touching the reply; reject_arg can wrap such a cause with the argument and command
 * names. Lists are all or nothing: the first bad item refuses the whole list.
 */
#include "app/shell/command_args.h"

#include "support/path_text.h"

namespace app::shell {

// A null result means the reply has already been rejected, so the caller has nothing left to
// answer.
std::shared_ptr<AppState> command_call::managed_state() const {
    auto found = shell.state.get();
    if (!found) {
        reply.reject("state not managed for field `state` on command `" + std::string(name) +
                     "`. You must call `.manage()` before using this command");
    }
    return found;
}

// For key "path" and command "open" the text begins "invalid args `path` for command `open`: ",
// followed by the cause.
void command_call::reject_arg(std::string_view key, const std::string & cause) const {
    reply.reject("invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + cause);
}

// Returns a pointer into the call's own arguments, or null once the reply has been rejected. A key
// whose value is JSON null counts as present here; it is for the reader of the value to refuse it.
const json * command_call::required(std::string_view key) const {
    if (is_bytes) {
        reject_arg(key, "command " + std::string(name) + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
        return nullptr;
    }
    if (args) {
        if (const auto it = args->find(key); it != args->end()) {
            return &*it;
        }
    }
    reject_arg(key, "command " + std::string(name) + " missing required key " + std::string(key));
    return nullptr;
}

// The two layers mean different things. An empty outer optional says that the reply was already
// rejected; an outer value with an empty inner one says that the key is absent or null, which is
// allowed.
std::optional<std::optional<std::string>> command_call::optional_text(std::string_view key) const {
    if (is_bytes) {
        // Called only for its rejection: with a bytes payload, required always refuses, and the
        // result is not needed.
        required(key);
        return std::nullopt;
    }
    if (!args) {
        return std::optional<std::string>();
    }
    const auto it = args->find(key);
    if (it == args->end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        reject_arg(key, "invalid type: " + support::describe_json(*it) + ", expected a string");
        return std::nullopt;
    }
    return std::optional<std::string>(it->get<std::string>());
}

namespace {

std::string mismatch(const json & value, const char * expected) {
    return "invalid type: " + support::describe_json(value) + ", expected " + expected;
}

// How the readers name a path in a refusal, which names the argument before it.
constexpr std::string_view a_path = "the path";

}  // namespace

std::expected<std::string, std::string> read_text(const json & value) {
    if (!value.is_string()) {
        return std::unexpected(mismatch(value, "a string"));
    }
    return value.get<std::string>();
}

// An empty array is valid and gives an empty list.
std::expected<std::vector<std::string>, std::string> read_texts(const json & value) {
    if (!value.is_array()) {
        return std::unexpected(mismatch(value, "a sequence"));
    }
    std::vector<std::string> texts;
    for (const auto & item : value) {
        if (!item.is_string()) {
            return std::unexpected(mismatch(item, "a string"));
        }
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// Relative paths pass here; read_absolute_path is the stricter reader.
std::expected<std::filesystem::path, std::string> read_path(const json & value) {
    auto text = read_text(value);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return support::path_from_text(*text, a_path);
}

std::expected<std::filesystem::path, std::string> absolute_path(std::string_view text) {
    auto path = support::path_from_text(text, a_path);
    // A text that could not be turned into a path skips this test, and its own error is returned
    // below.
    if (path && !path->is_absolute()) {
        return std::unexpected("the path " + support::json_quote(text) + " is not absolute");
    }
    return path;
}

std::expected<std::filesystem::path, std::string> read_absolute_path(const json & value) {
    auto text = read_text(value);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return absolute_path(*text);
}

// Checks that every item is a string before converting the first, so a wrong type late in the list
// is reported ahead of a bad path earlier on.
std::expected<std::vector<std::filesystem::path>, std::string> read_paths(const json & value) {
    auto texts = read_texts(value);
    if (!texts) {
        return std::unexpected(std::move(texts.error()));
    }
    std::vector<std::filesystem::path> paths;
    for (const auto & text : *texts) {
        auto path = support::path_from_text(text, a_path);
        if (!path) {
            return std::unexpected(std::move(path.error()));
        }
        paths.push_back(std::move(*path));
    }
    return paths;
}

std::expected<std::vector<std::uint64_t>, std::string> read_indices(const json & value) {
    if (!value.is_array()) {
        return std::unexpected(mismatch(value, "a sequence"));
    }
    std::vector<std::uint64_t> indices;
    for (const auto & item : value) {
        // The JSON library stores parsed non-negative integers as unsigned, so this branch catches
        // negatives. -1 is an "invalid value", while 1.5 or a string falls to the next test as an
        // "invalid type".
        if (item.is_number_integer() && !item.is_number_unsigned()) {
            return std::unexpected("invalid value: " + support::describe_json(item) + ", expected u64");
        }
        if (!item.is_number_unsigned()) {
            return std::unexpected(mismatch(item, "u64"));
        }
        indices.push_back(item.get<std::uint64_t>());
    }
    return indices;
}

// Integers are accepted as well as fractions. The value is narrowed to float, so large integers
// can lose digits: 16777217 becomes 16777216.
std::expected<float, std::string> read_number(const json & value) {
    if (!value.is_number()) {
        return std::unexpected(mismatch(value, "f32"));
    }
    return static_cast<float>(value.get<double>());
}

// Only true and false pass; the numbers 0 and 1 are refused.
std::expected<bool, std::string> read_boolean(const json & value) {
    if (!value.is_boolean()) {
        return std::unexpected(mismatch(value, "a boolean"));
    }
    return value.get<bool>();
}

}  // namespace app::shell
