// The gzip bytes of the CLIP vocabulary, embedded at build time from the file named by the CMake cache entry
// ZORVIK_CLIP_VOCAB (its SHA-256 is checked when the build is configured). Private to the engine.
#pragma once

#include <cstdint>  // std::uint8_t
#include <span>     // std::span

namespace engine {

[[nodiscard]] std::span<const std::uint8_t> clip_vocab_gz() noexcept;

}  // namespace engine
