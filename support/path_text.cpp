/*
 * Builds a path from text once a search of the whole view, not just up to a terminator, finds no
 * NUL.
 */
#include "support/path_text.h"

namespace support {

std::expected<std::filesystem::path, std::string> path_from_text(std::string_view text, std::string_view name) {
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string(name) + " holds a NUL character, which no file name can hold");
    }
    return std::filesystem::path(text);
}

}  // namespace support
