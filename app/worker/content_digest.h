// A cryptographic digest of a file's bytes (BLAKE2b, 256 bits): two different byte strings, even ones made to
// match on purpose, do not get the same digest. The MCP server keeps the digest of the very bytes the worker decoded
// with the open image, and tells by the digest of the file's bytes later whether it still holds that picture.
//
//     app::worker::content_digester digester;
//     digester.add(first_chunk);
//     digester.add(second_chunk);
//     const std::string text = app::worker::digest_text(digester.finish());   // 64 hexadecimal digits
#pragma once

#include <blake2.h>

#include <array>    // std::array
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t
#include <span>     // std::span
#include <string>   // std::string

namespace app::worker {

inline constexpr std::size_t content_digest_bytes = 32;

using content_digest = std::array<std::uint8_t, content_digest_bytes>;

// Takes bytes in pieces of any size; the digest is the same however they are cut.
class content_digester {
public:
    content_digester();
    void                         add(std::span<const std::uint8_t> bytes);
    [[nodiscard]] content_digest finish();

private:
    blake2b_state state_{};
};

[[nodiscard]] content_digest digest_of(std::span<const std::uint8_t> bytes);

// The digest as lowercase hexadecimal digits, as events carry it.
[[nodiscard]] std::string digest_text(const content_digest & digest);

}  // namespace app::worker
