// Post-processing of decoder masks: bilinear resizing of a 288 x 288 mask to the image, and cut-outs (the image's
// pixels with a soft mask as alpha). A full-size float mask is four bytes per pixel, so callers that keep only part
// of it, or turn it into something smaller at once, take it row by row from a mask_resizer instead.
//
//     std::vector<float> soft = engine::resize_mask(detection.mask, image.width, image.height);
//     engine::rgba_image cut  = engine::compose_cutout(image, soft, left, top, width, height);
//     engine::mask_resizer rows(detection.mask, image.width, image.height, left, right);
//     rows.row(y, line.data());                     // columns left .. right - 1 of row y, as resize_mask has them
#pragma once

#include "engine/image.h"

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint32_t
#include <span>     // std::span
#include <vector>   // std::vector

namespace engine {

// Side of the decoder's mask grid, and the number of values in one mask.
inline constexpr std::uint32_t MASK_SIDE = 288;
inline constexpr std::size_t   mask_len  = std::size_t{MASK_SIDE} * MASK_SIDE;

// Width * height floats, row by row: the mask sampled bilinearly at pixel centres, edges clamped, not thresholded.
// A mask whose length is not mask_len is a broken invariant (fatal()). A zero width or height gives an empty result.
[[nodiscard]] std::vector<float> resize_mask(std::span<const float> mask, std::uint32_t width, std::uint32_t height);
// The same into `out`, which must hold width * height floats (else fatal()), for a caller that keeps its buffer.
void resize_mask_into(std::span<const float> mask, std::uint32_t width, std::uint32_t height, std::span<float> out);

// Rows of a mask resized to width x height, each value bit for bit what resize_mask gives, restricted to the
// columns x0 .. x1 - 1. Holds two rows of horizontal blends, so rows asked in increasing order cost one blend per
// source row.
class mask_resizer {
public:
    // `mask` must hold mask_len values (else fatal()) and outlive the resizer; x0 <= x1 <= width.
    mask_resizer(std::span<const float> mask, std::uint32_t width, std::uint32_t height, std::uint32_t x0,
                 std::uint32_t x1);
    // Writes row y (y < height) into out[0 .. x1 - x0).
    void row(std::uint32_t y, float * out);
    // Sets out[i] to 255 where value i of row y is above `threshold`, leaving the other bytes as they are: the
    // union of thresholded masks without the floats ever being stored.
    void mark_above(std::uint32_t y, float threshold, std::uint8_t * out);

    struct axis_sample {
        std::uint32_t lo;
        std::uint32_t hi;
        float         frac;
    };

private:
    void blend(std::uint32_t source_row, std::vector<float> & into) const;
    // Brings the two blended source rows of output row y into h_lo_ / h_hi_; returns the vertical fraction.
    float prepare(std::uint32_t y);

    std::span<const float>   mask_;
    float                    ky_ = 0;
    std::vector<axis_sample> cols_;
    std::vector<float>       h_lo_, h_hi_;
    std::uint32_t            have_lo_ = MASK_SIDE;  // MASK_SIDE: nothing blended yet
    std::uint32_t            have_hi_ = MASK_SIDE;
};

// A cut-out's alpha for a soft mask value: clamp(soft, 0, 1) * 255 truncated, NaN gives 0.
[[nodiscard]] inline std::uint8_t cutout_alpha(float soft) noexcept {
    if (!(soft > 0.0f)) {
        return 0;  // also NaN
    }
    if (soft >= 1.0f) {
        return 255;
    }
    return static_cast<std::uint8_t>(soft * 255.0f);  // truncation toward zero
}

// The rectangle (left, top, width, height; a zero width or height counts as 1) of the image as straight-alpha RGBA:
// colour from the image, alpha = clamp(soft, 0, 1) * 255 truncated (NaN gives 0); pixels outside the image stay
// 0,0,0,0. `soft_mask` holds one value per image pixel; a shorter one is a broken invariant (fatal()).
[[nodiscard]] rgba_image compose_cutout(const rgb_image & image, std::span<const float> soft_mask, std::uint32_t left,
                                        std::uint32_t top, std::uint32_t width, std::uint32_t height);

}  // namespace engine
