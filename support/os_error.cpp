// The operating system's error text for an error number, with the number after it.
#include "support/os_error.h"

#include <cstring>  // strerror_r

namespace support {

std::string os_error_message(int errnum) {
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char * message = strerror_r(errnum, buffer, sizeof buffer);
    std::string  text    = message ? message : "";
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
        text.pop_back();
    }
    return text + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_message(const std::error_code & ec) {
    return os_error_message(ec.value());
}

}  // namespace support
