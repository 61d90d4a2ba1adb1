// Large fresh buffers for pictures and masks. On this kind of machine the first touch of each fresh 4 KiB page
// costs a fault that can take longer than the pixel work on it; a full-size picture has thousands of them.
//
//     std::vector<std::uint8_t> pixels = support::fresh_bytes(std::size_t{width} * height * 3);  // all zero
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t
#include <vector>   // std::vector

namespace support {

/// n zero bytes. A large buffer is asked for huge pages before its first touch (512 faults become one) and its
/// pages are faulted in by up to support::n_parallel_threads() threads. Both are hints: where the system refuses
/// them, the bytes are the same, only slower to come. Throws std::bad_alloc like any vector.
[[nodiscard]] std::vector<std::uint8_t> fresh_bytes(std::size_t n);

}  // namespace support
