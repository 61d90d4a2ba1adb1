// The EXIF Orientation tag and the turn it asks for. Cameras and phones store a photo as the sensor saw it and name
// in the tag how to show it; every viewer shows it turned, so the decoders give the picture already turned and every
// later step works on the upright picture. Kept to C++20 like the decoders (the fuzz build compiles it too).
//
//     const auto orientation = app::worker::exif_orientation(app1_payload);  // 1 when absent or damaged
//     app::worker::apply_orientation(image, orientation);
#pragma once

#include "engine/image.h"

#include <cstdint>  // std::uint8_t
#include <span>     // std::span
#include <utility>  // std::pair

namespace app::worker {

// The EXIF Orientation values (TIFF's own Orientation tag uses the same numbers). The name says where the stored
// first row and first column belong in the upright picture.
enum class orientation : std::uint8_t {
    top_left     = 1,  // upright as stored
    top_right    = 2,  // mirrored left to right
    bottom_right = 3,  // half a turn
    bottom_left  = 4,  // mirrored top to bottom
    left_top     = 5,  // mirrored along the main diagonal (transposed)
    right_top    = 6,  // stored a quarter turn anticlockwise: shown turned a quarter clockwise
    right_bottom = 7,  // mirrored along the other diagonal
    left_bottom  = 8,  // stored a quarter turn clockwise: shown turned a quarter anticlockwise
};

// The orientation a tag value names; top_left for any value outside 1..8.
[[nodiscard]] orientation orientation_from_tag(unsigned value) noexcept;

// The Orientation of an EXIF block: a TIFF header and its IFDs, with or without the leading "Exif\0\0" that JPEG's
// APP1 segment (and some WebP writers) put before it. Read with libexif, except a block longer than the 64 KiB it
// reads (PNG and WebP have no such bound), whose IFD0 is read by a small bounded reader under the same rules. An
// absent tag, a value outside 1..8 or a block that cannot be read gives top_left: a damaged block never stops a photo
// from opening.
[[nodiscard]] orientation exif_orientation(std::span<const std::uint8_t> exif) noexcept;

// The upright width and height of a stored picture of width x height.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> upright_size(orientation how, std::uint32_t width,
                                                                   std::uint32_t height) noexcept;

// Turns the stored rows [row_begin, row_end) of a stored picture (3 bytes a pixel, width x height) into their place in
// `upright`, the upright picture's buffer of the same size. Lets a decoder turn the rows it has finished while it
// decodes the next ones; the bands of all rows together make the whole upright picture. `how` is not top_left.
void turn_stored_rows(const std::uint8_t * stored, std::uint32_t width, std::uint32_t height, orientation how,
                      std::uint32_t row_begin, std::uint32_t row_end, std::uint8_t * upright);

// Turns or mirrors the picture into its upright form (a quarter turn swaps width and height; the pixel count stays).
// Blocked and spread over the processors: at 12 Mpixel a turn costs a small part of the decode.
void apply_orientation(engine::rgb_image & image, orientation how);

}  // namespace app::worker
