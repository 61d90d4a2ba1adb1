// The operating system's error text, as every message to the user quotes it.
//
//     const int fd = ::open(path, O_RDONLY);
//     if (fd < 0) {
//         return std::unexpected(support::os_error_message(errno));   // "No such file or directory (os error 2)"
//     }
#pragma once

#include <string>        // std::string
#include <system_error>  // std::error_code

namespace support {

// The system's message for errnum with trailing white space removed, then " (os error N)".
[[nodiscard]] std::string os_error_message(int errnum);
// The same for a std::error_code of the generic or system category.
[[nodiscard]] std::string os_error_message(const std::error_code & ec);

}  // namespace support
