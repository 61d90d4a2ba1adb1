// Decoding image files held in memory into 8-bit RGB: PNG, JPEG, BMP, GIF (first frame), WebP and TIFF, over the
// reference libraries. Kept to C++20 (no std::expected) so that the libFuzzer build with the release's clang compiles
// it. Most callers want app::worker::read_image_file (image_io.h); the fuzz targets call decode_image_into directly.
//
//     engine::rgb_image image;
//     std::string error = app::worker::decode_image_into(bytes, app::worker::image_format::png, image);
//     if (!error.empty()) { report(error); }
#pragma once

#include "engine/image.h"

#include <cstdint>     // std::uint8_t, std::uint64_t
#include <filesystem>  // std::filesystem::path
#include <optional>    // std::optional
#include <span>        // std::span
#include <string>      // std::string
#include <vector>      // std::vector

namespace app::worker {

// The largest picture any decoder accepts: 2^28 pixels (16384 x 16384), 768 MiB as 8-bit RGB. Every decoder checks
// the declared size before it allocates the pixels, so a small file that declares a huge size cannot exhaust memory.
// (The fuzz build lowers it with ZORVIK_MAX_DECODE_PIXELS so that runs explore parsing, not allocation.)
#ifdef ZORVIK_MAX_DECODE_PIXELS
inline constexpr std::uint64_t max_decode_pixels = ZORVIK_MAX_DECODE_PIXELS;
#else
inline constexpr std::uint64_t max_decode_pixels = std::uint64_t{1} << 28;
#endif

enum class image_format { png, jpeg, bmp, gif, webp, tiff };

// The format named by the path's extension, any letter case: png; jpg, jpeg, jpe, jfif; bmp; gif; webp; tif, tiff.
// None for a missing or unknown extension.
[[nodiscard]] std::optional<image_format> format_from_extension(const std::filesystem::path & path);

// Decodes a whole file held in memory into `out`. Alpha is dropped (not blended), grey and palette pictures are
// expanded and 16-bit samples reduced to 8 bits; an animated GIF or WebP gives its first frame on a canvas of the
// file's size filled with its background colour. Returns an empty text on success, else the decoder's text or
// "image too large: {w}x{h} pixels (the limit is 268435456)"; `out` is untouched on failure. When `icc_profile` is
// given it receives, on success, the colour profile the file embeds (JPEG APP2, PNG iCCP, WebP ICCP, TIFF's ICC tag),
// or nothing when there is none or it is damaged (icc_profile.h).
[[nodiscard]] std::string decode_image_into(std::span<const std::uint8_t> bytes, image_format format,
                                            engine::rgb_image & out, std::vector<std::uint8_t> * icc_profile = nullptr);

}  // namespace app::worker
