// Random identifiers from the kernel's generator: the session id and the install id.
#pragma once

#include <cstddef>  // std::size_t
#include <string>   // std::string

namespace telemetry::detail {

// `n_bytes` random bytes from getrandom(2) as lower-case hexadecimal digits (2 per byte, in byte order).
[[nodiscard]] std::string random_hex_id(std::size_t n_bytes);

}  // namespace telemetry::detail
