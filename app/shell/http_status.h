// Reason phrases of the HTTP status codes, for error texts such as "update check failed (404 Not Found)".
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view

namespace app::shell {

// The registered reason phrase of code, or empty when the code has none.
[[nodiscard]] std::string_view http_reason_phrase(long code);

// The code and its phrase, "404 Not Found", or "599 <unknown status code>" when the code has no phrase.
[[nodiscard]] std::string http_status_text(long code);

}  // namespace app::shell
