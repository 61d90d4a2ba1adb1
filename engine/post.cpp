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

namespace {

struct axis_sample {
    std::uint32_t lo;
    std::uint32_t hi;
    float         frac;
};

}  // namespace

static axis_sample sample_at(std::uint32_t i, float k) {
    constexpr float last = static_cast<float>(MASK_SIDE - 1);
    const float     s    = std::clamp((static_cast<float>(i) + 0.5f) * k - 0.5f, 0.0f, last);
    const float     lo   = std::floor(s);
    const auto      lo_i = static_cast<std::uint32_t>(lo);
    return {lo_i, std::min(lo_i + 1, MASK_SIDE - 1), s - lo};
}

// h[x] = fx * m[row][x1] + (1 - fx) * m[row][x0] for every output column.
static void blend_row(const float * __restrict row, const axis_sample * __restrict cols, std::uint32_t width,
                      float * __restrict h) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const axis_sample & c = cols[x];
        h[x]                  = c.frac * row[c.hi] + (1.0f - c.frac) * row[c.lo];
    }
}

static void mix_rows(const float * __restrict h0, const float * __restrict h1, float fy, std::uint32_t width,
                     float * __restrict out) {
    const float gy = 1.0f - fy;
    for (std::uint32_t x = 0; x < width; ++x) {
        out[x] = h1[x] * fy + h0[x] * gy;
    }
}

std::vector<float> resize_mask(std::span<const float> mask, std::uint32_t width, std::uint32_t height) {
    if (mask.size() != MASK_LEN) {
        support::fatal("resize_mask: a mask must hold 288 x 288 values");
    }
    std::vector<float> out(std::size_t{width} * height);
    if (width == 0 || height == 0) {
        return out;
    }
    const float              ky = static_cast<float>(MASK_SIDE) / static_cast<float>(height);
    const float              kx = static_cast<float>(MASK_SIDE) / static_cast<float>(width);
    std::vector<axis_sample> cols(width);
    for (std::uint32_t x = 0; x < width; ++x) {
        cols[x] = sample_at(x, kx);
    }
    // Horizontal blends of the two source rows in use; refreshed only when the output row moves to new ones.
    std::vector<float> h_lo(width), h_hi(width);
    std::uint32_t      have_lo = MASK_SIDE, have_hi = MASK_SIDE;  // MASK_SIDE: nothing computed yet
    for (std::uint32_t y = 0; y < height; ++y) {
        const axis_sample r = sample_at(y, ky);
        if (r.lo != have_lo) {
            if (r.lo == have_hi) {
                std::swap(h_lo, h_hi);
                std::swap(have_lo, have_hi);
            } else {
                blend_row(mask.data() + std::size_t{r.lo} * MASK_SIDE, cols.data(), width, h_lo.data());
                have_lo = r.lo;
            }
        }
        if (r.hi != have_hi) {
            if (r.hi == have_lo) {
                h_hi = h_lo;
            } else {
                blend_row(mask.data() + std::size_t{r.hi} * MASK_SIDE, cols.data(), width, h_hi.data());
            }
            have_hi = r.hi;
        }
        mix_rows(h_lo.data(), h_hi.data(), r.frac, width, out.data() + std::size_t{y} * width);
    }
    return out;
}

static std::uint8_t alpha_of(float u) {
    if (std::isnan(u)) {
        return 0;
    }
    const float a = std::clamp(std::clamp(u, 0.0f, 1.0f) * 255.0f, 0.0f, 255.0f);
    return static_cast<std::uint8_t>(a);  // truncation toward zero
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
        const std::uint64_t sy = std::uint64_t{top} + r;
        if (sy >= image.height) {
            break;
        }
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint64_t sx = std::uint64_t{left} + c;
            if (sx >= image.width) {
                break;
            }
            const std::size_t    i   = sy * image.width + sx;
            std::uint8_t *       dst = out.bytes.data() + (std::size_t{r} * width + c) * 4;
            const std::uint8_t * src = image.bytes.data() + i * 3;
            dst[0]                   = src[0];
            dst[1]                   = src[1];
            dst[2]                   = src[2];
            dst[3]                   = alpha_of(soft_mask[i]);
        }
    }
    return out;
}

}  // namespace engine
