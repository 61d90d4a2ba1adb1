// The erase mask's dilation: a square maximum filter of side 2r + 1, clipped to the image, done as a vertical then
// a horizontal maximum (the maximum is exact, so the order does not change a byte). Clipping equals padding with
// zero bytes (every byte is >= 0), which both passes use. The horizontal pass copies each row before it writes it,
// so it runs in place on the vertical pass's result: one output buffer and no intermediate.
// Horizontal: windows of doubling length over a padded row (log2(2r + 1) vector passes, all in cache).
// Vertical: van Herk / Gil-Werman over blocks of 2r + 1 rows (three row maxima per output row, whatever r), in
// strips of columns narrow enough for the block tables to stay in cache.
#include "engine/erase.h"

#include "support/fatal.h"
#include "support/parallel.h"

#include <algorithm>  // std::max, std::min, std::copy
#include <cstddef>    // std::size_t
#include <cstring>    // std::memcpy

#if defined(__x86_64__)
#include <immintrin.h>  // _mm_max_epu8, _mm256_max_epu8
#endif

namespace engine {

std::uint32_t erase_radius(std::uint32_t width, std::uint32_t height) noexcept {
    return std::min<std::uint32_t>(std::max<std::uint32_t>(std::max(width, height) / 200, 6), 24);
}

// out[i] = max(a[i], b[i]) for n bytes. out may be a, and b may lie ahead of a within the same buffer: every
// vector block reads both operands before it stores, and later blocks read only bytes not yet stored.
static void max_bytes_sse2(std::uint8_t * out, const std::uint8_t * a, const std::uint8_t * b, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_max_epu8(va, vb));
    }
#endif
    for (; i < n; ++i) {
        out[i] = std::max(a[i], b[i]);
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) static void max_bytes_avx2(std::uint8_t * out, const std::uint8_t * a,
                                                           const std::uint8_t * b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_max_epu8(va, vb));
    }
    max_bytes_sse2(out + i, a + i, b + i, n - i);
}
#endif

using max_bytes_fn = void (*)(std::uint8_t *, const std::uint8_t *, const std::uint8_t *, std::size_t);

static max_bytes_fn pick_max_bytes() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        return max_bytes_avx2;
    }
#endif
    return max_bytes_sse2;
}

static void max_bytes(std::uint8_t * out, const std::uint8_t * a, const std::uint8_t * b, std::size_t n) {
    static const max_bytes_fn impl = pick_max_bytes();
    impl(out, a, b, n);
}

// Row maximum over windows of k bytes: pad holds r zeros, the row, r zeros (length w + 2r, k = 2r + 1) and is
// overwritten. In-place doubling is safe: each step reads ahead of where it writes, and a 16-byte block is read
// whole before it is stored.
static void row_window_max(std::uint8_t * pad, std::size_t len, std::size_t k, std::uint8_t * out, std::size_t w) {
    std::size_t span = 1;
    while (span * 2 <= k) {
        max_bytes(pad, pad, pad + span, len - span);
        span *= 2;
    }
    max_bytes(out, pad, pad + (k - span), w);
}

// Rows [y0, y1) of the horizontal pass, in place on `out` (each row is copied into the padded row first).
static void dilate_rows(std::uint8_t * out, std::uint32_t width, std::size_t y0, std::size_t y1, std::uint32_t radius) {
    const std::size_t         w   = width;
    const std::size_t         k   = 2 * std::size_t{radius} + 1;
    const std::size_t         len = w + 2 * std::size_t{radius};
    std::vector<std::uint8_t> pad(len, 0);
    for (std::size_t y = y0; y < y1; ++y) {
        std::fill(pad.begin(), pad.begin() + radius, 0);
        std::fill(pad.end() - radius, pad.end(), 0);
        std::memcpy(pad.data() + radius, out + y * w, w);
        row_window_max(pad.data(), len, k, out + y * w, w);
    }
}

// Columns [x0, x0 + n) of the vertical pass; rows are `stride` bytes apart in `in` and `out`.
static void dilate_columns(const std::uint8_t * in, std::size_t stride, std::size_t x0, std::size_t n,
                           std::uint32_t height, std::uint32_t radius, std::uint8_t * out) {
    const std::size_t k = 2 * std::size_t{radius} + 1;
    // Padded row p is input row p - radius, zero outside the image.
    const std::vector<std::uint8_t> zeros(n, 0);
    const auto                      padded = [&](std::size_t p) -> const std::uint8_t * {
        return (p < radius || p >= radius + std::size_t{height}) ? zeros.data() : in + (p - radius) * stride + x0;
    };
    // suffix[j]: max of padded rows bk + j .. bk + k - 1 of block b; prefix[j]: max of rows (b+1)k .. (b+1)k + j.
    std::vector<std::uint8_t> suffix(k * n), prefix(k * n);
    for (std::size_t start = 0; start < height; start += k) {
        std::memcpy(suffix.data() + (k - 1) * n, padded(start + k - 1), n);
        for (std::size_t j = k - 1; j-- > 0;) {
            max_bytes(suffix.data() + j * n, padded(start + j), suffix.data() + (j + 1) * n, n);
        }
        const std::size_t n_out = std::min(k, height - start);
        // The window of output row start + j is padded rows start + j .. start + j + k - 1.
        if (n_out > 1) {
            std::memcpy(prefix.data(), padded(start + k), n);
            for (std::size_t j = 1; j + 1 < n_out; ++j) {
                max_bytes(prefix.data() + j * n, prefix.data() + (j - 1) * n, padded(start + k + j), n);
            }
        }
        std::uint8_t * row = out + start * stride + x0;
        std::memcpy(row, suffix.data(), n);  // j = 0: the window is exactly this block
        for (std::size_t j = 1; j < n_out; ++j) {
            max_bytes(row + j * stride, suffix.data() + j * n, prefix.data() + (j - 1) * n, n);
        }
    }
}

// Columns per strip of the vertical pass: its two tables of 2r + 1 strip rows (98 KiB each at the largest radius)
// stay in the core's cache however wide the picture is.
constexpr std::size_t strip_columns = 2048;
// Rows per band of the horizontal pass.
constexpr std::size_t band_rows = 64;

void dilate_mask_into(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height,
                      std::uint32_t radius, std::span<std::uint8_t> out) {
    if (mask.size() != std::size_t{width} * height || out.size() != mask.size()) {
        support::fatal("dilate_mask: mask size does not match the image");
    }
    if (mask.empty()) {
        return;
    }
    if (out.data() < mask.data() + mask.size() && mask.data() < out.data() + out.size()) {
        support::fatal("dilate_mask: the result overlaps the mask");
    }
    // Strips of columns, then bands of rows, over the processors: both passes give each byte from the same inputs
    // whatever the split.
    support::parallel_for(width, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t x = begin; x < end; x += strip_columns) {
            dilate_columns(mask.data(), width, x, std::min(strip_columns, end - x), height, radius, out.data());
        }
    });
    support::parallel_for(height, band_rows, [&](std::size_t begin, std::size_t end) {
        dilate_rows(out.data(), width, begin, end, radius);
    });
}

std::vector<std::uint8_t> dilate_mask(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t radius) {
    std::vector<std::uint8_t> out(mask.size());
    dilate_mask_into(mask, width, height, radius, out);
    return out;
}

}  // namespace engine
