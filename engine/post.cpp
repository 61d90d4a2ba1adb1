// Mask resizing and cut-out composition.
//
// resize_mask computes, for every output pixel, (fx*m[y1][x1] + (1-fx)*m[y1][x0]) * fy
// + (fx*m[y0][x1] + (1-fx)*m[y0][x0]) * (1-fy). The two bracketed terms depend only on the source row and the
// output column, so they are computed once per source row (and reused by every output row that maps onto it);
// each output value is then formed from exactly the same float operands in the same order.
#include "engine/post.h"

#include "support/fatal.h"

#include <algorithm>  // std::clamp, std::min
#include <cmath>      // std::floor, std::isnan

namespace engine {

using axis_sample = mask_resizer::axis_sample;

// Maps output index i to the two source cells around its centre and the weight of the upper one,
// with k source cells per output pixel. The constructor uses it for columns and prepare for rows,
// so both axes follow the same rule.
static axis_sample sample_at(std::uint32_t i, float k) {
    constexpr float last = static_cast<float>(MASK_SIDE - 1);
    // With 576 output columns k is 0.5: column 0 lands at -0.25 and is clamped to 0, while column
    // 1 lands at 0.25, giving lo 0, hi 1 and frac 0.25.
    const float     s    = std::clamp((static_cast<float>(i) + 0.5f) * k - 0.5f, 0.0f, last);
    const float     lo   = std::floor(s);
    const auto      lo_i = static_cast<std::uint32_t>(lo);
    // At the far edge lo is 287, and the limit keeps hi from naming cell 288. The fraction is 0
    // there, so the repeated cell does not alter the value.
    return {lo_i, std::min(lo_i + 1, MASK_SIDE - 1), s - lo};
}

// h[x] = fx * m[row][x1] + (1 - fx) * m[row][x0] for every output column.
static void blend_row(const float * __restrict row, const axis_sample * __restrict cols, std::size_t width,
                      float * __restrict h) {
    for (std::size_t x = 0; x < width; ++x) {
        const axis_sample & c = cols[x];
        h[x]                  = c.frac * row[c.hi] + (1.0f - c.frac) * row[c.lo];
    }
}

// h0 is the blend of the upper source row and h1 of the lower one, which gets weight fy.
static void mix_rows(const float * __restrict h0, const float * __restrict h1, float fy, std::size_t width,
                     float * __restrict out) {
    const float gy = 1.0f - fy;
    for (std::size_t x = 0; x < width; ++x) {
        out[x] = h1[x] * fy + h0[x] * gy;
    }
}

mask_resizer::mask_resizer(std::span<const float> mask, std::uint32_t width, std::uint32_t height, std::uint32_t x0,
                           std::uint32_t x1)
    : mask_(mask) {
    if (mask.size() != mask_len) {
        support::fatal("resize_mask: a mask must hold 288 x 288 values");
    }
    // x1 - x0 is unsigned, so a reversed range would wrap to a huge column count further down.
    if (x0 > x1 || x1 > width) {
        support::fatal("mask_resizer: columns outside the picture");
    }
    // With height 0 there is no valid row to ask for, so ky_ keeps its 0 and the division is
    // avoided.
    if (height > 0) {
        ky_ = static_cast<float>(MASK_SIDE) / static_cast<float>(height);
    }
    const float kx = width > 0 ? static_cast<float>(MASK_SIDE) / static_cast<float>(width) : 0.0f;
    cols_.resize(x1 - x0);
    // Samples are taken at the column's place in the full picture, not in the window, which keeps
    // a window's values equal to those of a full-width resize.
    for (std::uint32_t x = x0; x < x1; ++x) {
        cols_[x - x0] = sample_at(x, kx);
    }
    // blend writes through data() and never grows a vector, so both buffers need their full length
    // here.
    h_lo_.resize(cols_.size());
    h_hi_.resize(cols_.size());
}

void mask_resizer::blend(std::uint32_t source_row, std::vector<float> & into) const {
    blend_row(mask_.data() + std::size_t{source_row} * MASK_SIDE, cols_.data(), cols_.size(), into.data());
}

// Keeps h_lo_ and h_hi_ matching the source rows named by have_lo_ and have_hi_. Moving from
// source rows 4 and 5 to 5 and 6 swaps the buffers and blends only row 6. Moving back up blends
// twice, because row 4 overwrites the blend of row 5 before the upper row is looked at. The
// starting value MASK_SIDE equals no real row, so the first call always blends.
float mask_resizer::prepare(std::uint32_t y) {
    // The blends of the two source rows in use are refreshed only when the output row moves to new ones.
    const axis_sample r = sample_at(y, ky_);
    // The lower index goes first: after a swap the outdated blend sits in h_hi_, where the next
    // step replaces it.
    if (r.lo != have_lo_) {
        if (r.lo == have_hi_) {
            std::swap(h_lo_, h_hi_);
            std::swap(have_lo_, have_hi_);
        } else {
            blend(r.lo, h_lo_);
            have_lo_ = r.lo;
        }
    }
    if (r.hi != have_hi_) {
        // Both indexes are equal only at the bottom edge, where they are 287. The blend is copied,
        // not swapped, because both buffers must then hold it.
        if (r.hi == have_lo_) {
            h_hi_ = h_lo_;
        } else {
            blend(r.hi, h_hi_);
        }
        have_hi_ = r.hi;
    }
    return r.frac;
}

void mask_resizer::row(std::uint32_t y, float * out) {
    const float fy = prepare(y);
    mix_rows(h_lo_.data(), h_hi_.data(), fy, cols_.size(), out);
}

void mask_resizer::mark_above(std::uint32_t y, float threshold, std::uint8_t * __restrict out) {
    const float fy              = prepare(y);
    const float gy              = 1.0f - fy;
    const float * __restrict h0 = h_lo_.data();
    const float * __restrict h1 = h_hi_.data();
    const std::size_t n         = cols_.size();
    for (std::size_t x = 0; x < n; ++x) {
        const float v = h1[x] * fy + h0[x] * gy;  // exactly mix_rows' value
        // The comparison is strict, so a value equal to the threshold leaves the byte alone, and
        // so does NaN.
        out[x]        = v > threshold ? std::uint8_t{255} : out[x];
    }
}

void resize_mask_into(std::span<const float> mask, std::uint32_t width, std::uint32_t height, std::span<float> out) {
    if (mask.size() != mask_len) {
        support::fatal("resize_mask: a mask must hold 288 x 288 values");
    }
    // Checked before the early return, so a zero width or height still needs an empty buffer.
    if (out.size() != std::size_t{width} * height) {
        support::fatal("resize_mask: the result buffer does not match the size");
    }
    if (width == 0 || height == 0) {
        return;
    }
    // One resizer serves all rows, so the blends carry over from each row to the next.
    mask_resizer rows(mask, width, height, 0, width);
    for (std::uint32_t y = 0; y < height; ++y) {
        rows.row(y, out.data() + std::size_t{y} * width);
    }
}

std::vector<float> resize_mask(std::span<const float> mask, std::uint32_t width, std::uint32_t height) {
    std::vector<float> out(std::size_t{width} * height);
    resize_mask_into(mask, width, height, out);
    return out;
}

rgba_image compose_cutout(const rgb_image & image, std::span<const float> soft_mask, std::uint32_t left,
                          std::uint32_t top, std::uint32_t width, std::uint32_t height) {
    width  = std::max<std::uint32_t>(width, 1);
    height = std::max<std::uint32_t>(height, 1);
    if (image.bytes.size() < image.n_pixels() * 3 || soft_mask.size() < image.n_pixels()) {
        support::fatal("compose_cutout: image or soft mask smaller than the image size");
    }
    rgba_image out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
    for (std::uint32_t r = 0; r < height; ++r) {
        // Added in 64 bits because a large top could wrap in 32 and bring a rectangle from far
        // outside back into the picture.
        const std::uint64_t sy = std::uint64_t{top} + r;
        if (sy >= image.height) {
            break;
        }
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint64_t sx = std::uint64_t{left} + c;
            // sx only grows along the row, so the remaining pixels are outside too and keep their
            // zero bytes.
            if (sx >= image.width) {
                break;
            }
            const std::size_t    i   = sy * image.width + sx;
            std::uint8_t *       dst = out.bytes.data() + (std::size_t{r} * width + c) * 4;
            const std::uint8_t * src = image.bytes.data() + i * 3;
            dst[0]                   = src[0];
            dst[1]                   = src[1];
            dst[2]                   = src[2];
            // The soft mask is indexed by the picture's pixel i, not by the position in the
            // cut-out.
            dst[3]                   = cutout_alpha(soft_mask[i]);
        }
    }
    return out;
}

}  // namespace engine
