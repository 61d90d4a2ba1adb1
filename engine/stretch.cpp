// Triangle stretch, in bands of output rows over the processors. Both passes use the same per-axis weight tables;
// the vertical pass of one output row is followed at once by its horizontal pass, so the W x out_height float
// intermediate is never held whole: every value is still computed exactly as "all heights first, then all widths"
// defines it (same operands, same order).
#include "engine/stretch.h"

#include "engine/planes.h"

#include "support/fatal.h"
#include "support/parallel.h"

#include <algorithm>  // std::max, std::min
#include <cmath>      // std::floor, std::ceil, std::fabs
#include <cstddef>    // std::size_t
#include <vector>     // std::vector

#if defined(__SSE2__)
#include <immintrin.h>  // _mm_add_ps, _mm_mul_ps, _mm_loadu_ps
#endif

namespace engine {

namespace {

// For each output position: the first input position and the normalised weights of the taps that follow it.
struct axis_taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> offset;  // into weights
    std::vector<float>         weights;
};

}  // namespace

static axis_taps make_taps(std::uint32_t n_in, std::uint32_t n_out) {
    axis_taps taps;
    taps.first.resize(n_out);
    taps.count.resize(n_out);
    taps.offset.resize(n_out);
    const float ratio = static_cast<float>(n_in) / static_cast<float>(n_out);
    const float s     = std::max(ratio, 1.0f);
    for (std::uint32_t o = 0; o < n_out; ++o) {
        const float centre = (static_cast<float>(o) + 0.5f) * ratio;
        auto        left   = static_cast<std::int64_t>(std::floor(centre - s));
        left               = std::clamp<std::int64_t>(left, 0, std::int64_t{n_in} - 1);
        auto right         = static_cast<std::int64_t>(std::ceil(centre + s));
        right              = std::min<std::int64_t>(right, n_in);
        if (right <= left) {
            right = left + 1;
        }
        const auto first = taps.weights.size();
        float      sum   = 0.0f;
        for (std::int64_t i = left; i < right; ++i) {
            const float w = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) - (centre - 0.5f)) / s));
            taps.weights.push_back(w);
            sum += w;
        }
        for (std::size_t k = first; k < taps.weights.size(); ++k) {
            taps.weights[k] /= sum;
        }
        taps.first[o]  = static_cast<std::uint32_t>(left);
        taps.count[o]  = static_cast<std::uint32_t>(right - left);
        taps.offset[o] = static_cast<std::uint32_t>(first);
    }
    return taps;
}

// Round half away from zero, then clamp to 0..255. Exact for every float: trunc and the difference are exact.
static std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) {
        return 0;
    }
    if (v >= 255.0f) {
        return 255;
    }
    auto        i    = static_cast<std::uint32_t>(v);
    const float frac = v - static_cast<float>(i);
    if (frac >= 0.5f) {
        ++i;
    }
    return static_cast<std::uint8_t>(i);
}

// One output row of the vertical pass: acc[j] = sum over taps of w * in[tap row][j], taps in order. Cloned for
// AVX2 (wider vectors only: no FMA, so every sum is rounded exactly as in the plain build).
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
static void
vertical_row(const std::uint8_t * __restrict in, std::size_t stride, const float * __restrict w, std::uint32_t n_taps,
             float * __restrict acc, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        acc[j] = 0.0f;
    }
    for (std::uint32_t k = 0; k < n_taps; ++k) {
        const std::uint8_t * row = in + k * stride;
        const float          wk  = w[k];
        for (std::size_t j = 0; j < n; ++j) {
            acc[j] += wk * static_cast<float>(row[j]);
        }
    }
}

// One output row of the horizontal pass over an interleaved RGB float row, which must be followed by one more float
// (read into a lane that is thrown away).
static void horizontal_row(const float * __restrict row, const axis_taps & taps, std::uint8_t * __restrict out,
                           std::uint32_t n_out) {
    for (std::uint32_t o = 0; o < n_out; ++o) {
        const float * src = row + std::size_t{taps.first[o]} * 3;
        const float * w   = taps.weights.data() + taps.offset[o];
#if defined(__SSE2__)
        // A pixel's three sums side by side in one vector: each lane does the scalar multiply and add in the same
        // order (SSE arithmetic is IEEE single precision, no fused multiply-add), so the bytes are the same.
        __m128 sum = _mm_setzero_ps();
        for (std::uint32_t k = 0; k < taps.count[o]; ++k) {
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(src + 3 * k)));
        }
        alignas(16) float rgb[4];
        _mm_store_ps(rgb, sum);
        const float r = rgb[0], g = rgb[1], b = rgb[2];
#else
        float r = 0.0f, g = 0.0f, b = 0.0f;
        for (std::uint32_t k = 0; k < taps.count[o]; ++k) {
            r += w[k] * src[3 * k];
            g += w[k] * src[3 * k + 1];
            b += w[k] * src[3 * k + 2];
        }
#endif
        out[3 * o]     = to_byte(r);
        out[3 * o + 1] = to_byte(g);
        out[3 * o + 2] = to_byte(b);
    }
}

// Output rows per band of the parallel split: a band recomputes nothing, so bands only need to be long enough to
// pay for their thread and their intermediate row.
constexpr std::size_t band_rows = 32;

// Fills `out` (interleaved, or three planes with `planar`); sizes checked by the callers.
static void stretch_rows(const rgb_image & image, std::uint32_t out_width, std::uint32_t out_height, bool planar,
                         std::uint8_t * out) {
    const axis_taps   rows   = make_taps(image.height, out_height);
    const axis_taps   cols   = make_taps(image.width, out_width);
    const std::size_t stride = std::size_t{image.width} * 3;
    const std::size_t plane  = std::size_t{out_width} * out_height;
    // Every output row depends only on the input and the tables, so any split gives the same bytes.
    support::parallel_for(out_height, band_rows, [&](std::size_t begin, std::size_t end) {
        std::vector<float>        acc(stride + 1);  // the float after the row: see horizontal_row
        std::vector<std::uint8_t> line(planar ? std::size_t{out_width} * 3 : 0);
        for (std::size_t oy = begin; oy < end; ++oy) {
            vertical_row(image.bytes.data() + rows.first[oy] * stride, stride, rows.weights.data() + rows.offset[oy],
                         rows.count[oy], acc.data(), stride);
            if (!planar) {
                horizontal_row(acc.data(), cols, out + oy * out_width * 3, out_width);
                continue;
            }
            horizontal_row(acc.data(), cols, line.data(), out_width);
            std::uint8_t * r = out + oy * out_width;
            rgb_to_planes(line.data(), out_width, r, r + plane, r + 2 * plane);
        }
    });
}

static void stretch_checked(const rgb_image & image, std::uint32_t out_width, std::uint32_t out_height, bool planar,
                            std::span<std::uint8_t> out) {
    if (out.size() != std::size_t{out_width} * out_height * 3) {
        support::fatal("stretch: output size does not match");
    }
    if (image.width == 0 || image.height == 0 || out.empty()) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return;
    }
    if (image.bytes.size() != image.n_pixels() * 3) {
        support::fatal("stretch: image bytes do not match its size");
    }
    stretch_rows(image, out_width, out_height, planar, out.data());
}

rgb_image stretch_triangle(const rgb_image & image, std::uint32_t out_width, std::uint32_t out_height) {
    rgb_image out{out_width, out_height, zeroed_bytes(std::size_t{out_width} * out_height * 3)};
    stretch_checked(image, out_width, out_height, false, out.bytes);
    return out;
}

void stretch_triangle_into(const rgb_image & image, std::uint32_t out_width, std::uint32_t out_height,
                           std::span<std::uint8_t> out) {
    stretch_checked(image, out_width, out_height, false, out);
}

void stretch_triangle_planes_into(const rgb_image & image, std::uint32_t out_width, std::uint32_t out_height,
                                  std::span<std::uint8_t> planes) {
    stretch_checked(image, out_width, out_height, true, planes);
}

}  // namespace engine
