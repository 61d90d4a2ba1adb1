// Small text helpers shared by the shell's modules: the operating system's error text and Unicode trimming.
//
//     const int fd = ::open(path, O_RDONLY);
//     if (fd < 0) {
//         return std::unexpected(app::os_error_message(errno));   // "No such file or directory (os error 2)"
//     }
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view
#include <system_error> // std::error_code

namespace app {

// The system's message for errnum with trailing white space removed, then " (os error N)".
[[nodiscard]] std::string os_error_message(int errnum);
// The same for a std::error_code of the generic or system category.
[[nodiscard]] std::string os_error_message(const std::error_code& ec);

// Removes leading and trailing characters with the Unicode White_Space property from UTF-8 text. Bytes that are
// not valid UTF-8 are never white space, so they stop the trimming.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace app
