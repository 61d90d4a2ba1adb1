// Image files in and out: decoding PNG, JPEG, BMP, GIF (first frame), WebP and TIFF into 8-bit RGB, and encoding
// PNG (grey, RGB, RGBA) and JPEG (quality 75, no chroma subsampling). The format is chosen by the file's extension.
// The ICC profile a file embeds can be read with the pixels and written into the files made from them.
//
//     auto image = app::worker::read_image_file("photo.webp");      // grey, palette and 16-bit become 8-bit RGB
//     if (!image) { show("could not open image: " + image.error()); }
//     auto saved = app::worker::write_image_file("out.jpg", app::worker::pixel_view_of(*image));  // temp file + rename
//
//     auto photo = app::worker::read_image_and_profile("phone.jpg");  // photo->icc_profile: empty when none
//     auto kept  = app::worker::write_image_file("out.png", app::worker::pixel_view_of(photo->image), photo->icc_profile);
//
// Every decoder refuses pictures of more than `max_decode_pixels` pixels (image_decode.h) before it allocates their
// pixels, so a small file that declares a huge size cannot exhaust memory.
#pragma once

#include "app/worker/image_decode.h"
#include "engine/image.h"
#include "support/new_file.h"

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <functional>   // std::function
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace app::worker {

// The largest image file read_image_file reads whole into memory (2 GiB; an uncompressed picture at the pixel
// limit needs 768 MiB).
inline constexpr std::int64_t max_file_bytes = std::int64_t{1} << 31;

// Decodes a whole file held in memory. Alpha is dropped (not blended), grey and palette pictures are expanded and
// 16-bit samples reduced to 8 bits. GIF gives its first frame on the logical screen. Fails with the decoder's text,
// or "image too large: {w}x{h} pixels (the limit is 268435456)".
[[nodiscard]] std::expected<engine::rgb_image, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                                         image_format                  format);

// Reads and decodes the file at `path`, the decoder chosen by the extension. Fails with the decoder's text, the
// file system's text, "file too large: ...", or "unsupported image format: {extension}" / "file has no
// extension".
[[nodiscard]] std::expected<engine::rgb_image, std::string> read_image_file(const std::filesystem::path & path);

// A decoded picture and the ICC profile its file embeds: JPEG APP2 ICC_PROFILE (in several segments), PNG iCCP,
// WebP ICCP or TIFF's ICC tag. Empty when the file has none or a damaged one (icc_profile.h), or is BMP or GIF.
struct image_and_profile {
    engine::rgb_image         image;
    std::vector<std::uint8_t> icc_profile;
};

// The file's bytes as they were read, whole, before they are decoded.
using read_bytes_observer = std::function<void(std::span<const std::uint8_t> bytes)>;

// read_image_file, keeping the file's ICC profile. `see_bytes`, when given, is shown the very bytes that are decoded
// (the digest of what was decoded cannot then be of another version of the file).
[[nodiscard]] std::expected<image_and_profile, std::string> read_image_and_profile(
    const std::filesystem::path & path, const read_bytes_observer & see_bytes = {});

// A borrowed picture to encode: 1 (grey), 3 (RGB) or 4 (RGBA) bytes per pixel, rows top to bottom, no padding.
struct pixel_view {
    std::span<const std::uint8_t> bytes;
    std::uint32_t                 width    = 0;
    std::uint32_t                 height   = 0;
    std::uint32_t                 channels = 3;
};

[[nodiscard]] pixel_view pixel_view_of(const engine::rgb_image & image) noexcept;
[[nodiscard]] pixel_view pixel_view_of(const engine::rgba_image & image) noexcept;

// zlib level and row filter of a PNG; the defaults suit photos, masks use a faster setting.
struct png_options {
    int  compression_level = 6;
    bool adaptive_filter   = true;  // false: no row filter
};

// Every encoder takes an ICC profile to embed (empty: none) and writes it only where it fits the picture written
// (icc_profile_fits: an RGB profile on RGB and RGBA, a grey one on grey); the pixels are not converted. No other
// metadata is written.

// Encodes a PNG (colour type grey, RGB or RGBA by `channels`, bit depth 8, not interlaced), the compression
// spread over the processors this process may run on (one is enough: the file is the same then). Row filters are
// chosen as libpng chooses them, zlib at `compression_level`. A profile goes into an iCCP chunk. Fails only with
// the encoder's text (out of memory, or a view whose size does not match its bytes).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    const pixel_view & pixels, const png_options & options = {}, std::span<const std::uint8_t> icc_profile = {});

// Encodes a baseline JPEG, IJG quality scaling, all components at full resolution (4:4:4). A grey view is written
// as a one-component JPEG; the alpha of an RGBA view is dropped. A picture of a megapixel or more is coded in bands
// on the processors this process may run on, joined by restart markers; it decodes to the same pixels either way.
// A profile goes into the header as APP2 ICC_PROFILE segments (several when it exceeds one segment's 65519 bytes).
// Fails with libjpeg's text ("Maximum supported image dimension is 65500 pixels" for a longer side, whatever the
// number of processors), "out of memory", or "pixel buffer does not match the image size".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    const pixel_view & pixels, int quality = 75, std::span<const std::uint8_t> icc_profile = {});

// Encodes for the extension of `path` (PNG, or JPEG at quality 75 for jpg/jpeg/jpe/jfif) with the profile where it
// fits, and writes the file through a temporary file in the same folder that is renamed over `path`, so the target
// holds either its old or its new content. Fails with "unsupported image format: {extension}", "file has no
// extension", the encoder's text or the file system's text ("{strerror} (os error N)").
[[nodiscard]] std::expected<void, std::string> write_image_file(const std::filesystem::path & path,
                                                                const pixel_view &            pixels,
                                                                std::span<const std::uint8_t> icc_profile = {});

// Encodes as write_image_file does, for the extension of the first name `next_name` answers, and writes a new file
// under the first of its names that nothing has (support::write_new_file): whatever is at a name - a file, a folder,
// a symbolic link - is never replaced or written through, and the next name is tried. Answers the name written.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_new_image_file(
    const support::name_source & next_name, const pixel_view & pixels, std::span<const std::uint8_t> icc_profile = {});

// The bytes of an encoded file as the text view the file writers take.
[[nodiscard]] inline std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

}  // namespace app::worker
