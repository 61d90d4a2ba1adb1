// The one place where text from outside the program (a client's argument, the page's) becomes a path.
#pragma once

#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace support {

// The text as a path, byte for byte. The system's file calls read a path only up to its first NUL, while the
// program reads the whole text (the extension that picks a format, for one): such a text would name two files, the
// one checked and the one written, so it is refused with "{name} holds a NUL character, which no file name can hold".
// `name` says which argument the text came from.
[[nodiscard]] std::expected<std::filesystem::path, std::string> path_from_text(std::string_view text,
                                                                               std::string_view name);

}  // namespace support
