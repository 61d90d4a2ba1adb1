// Layout changes, sixteen pixels at a time with byte shuffles where the processor has them (SSSE3), one at a time
// otherwise and for the tail.
#include "engine/planes.h"

#include <array>  // std::array

#if defined(__x86_64__)
#include <immintrin.h>  // _mm_shuffle_epi8, _mm_or_si128
#endif

namespace engine {

// Splits interleaved pixels into planes and merges them again. Each public function asks has_ssse3
// on x86-64 and passes the whole length either to a block loop or to a plain loop. The block loops
// handle sixteen pixels (48 interleaved bytes) per step using shuffle tables built at compile
// time, then give the plain loop the index where they stopped. The tables are constant, and the
// cached processor check is the one piece of state that calls share.
static void rgb_to_planes_plain(const std::uint8_t * rgb, std::size_t begin, std::size_t n, std::uint8_t * r,
                                std::uint8_t * g, std::uint8_t * b) {
    for (std::size_t i = begin; i < n; ++i) {
        r[i] = rgb[3 * i];
        g[i] = rgb[3 * i + 1];
        b[i] = rgb[3 * i + 2];
    }
}

// Here begin and n are both pixel indexes, n being the end and not a count, so begin == n copies
// nothing.
static void planes_to_rgb_plain(const std::uint8_t * r, const std::uint8_t * g, const std::uint8_t * b,
                                std::size_t begin, std::size_t n, std::uint8_t * rgb) {
    for (std::size_t i = begin; i < n; ++i) {
        rgb[3 * i]     = r[i];
        rgb[3 * i + 1] = g[i];
        rgb[3 * i + 2] = b[i];
    }
}

#if defined(__x86_64__)

using shuffle = std::array<std::uint8_t, 16>;

// 0x80 in a shuffle lane gives a zero byte, so the three shuffled vectors can be or-ed together.
constexpr std::uint8_t zero_lane = 0x80;

// The lanes of one 16-byte piece v of 48 interleaved bytes that hold channel `channel` of pixels 0..15, moved to
// lane = pixel.
constexpr shuffle gather_channel(int channel, int v) {
    shuffle lanes{};
    for (int pixel = 0; pixel < 16; ++pixel) {
        const int at = 3 * pixel + channel;
        // For channel 0 and piece 1, pixel 6 sits at byte 18, so lane 6 takes byte 2 of that
        // piece. Pixel 5 sits at byte 15, which belongs to piece 0, so lane 5 is zeroed here.
        lanes[pixel] = at / 16 == v ? static_cast<std::uint8_t>(at % 16) : zero_lane;
    }
    return lanes;
}

// The lanes of output piece v of 48 interleaved bytes that come from the plane of `channel`.
constexpr shuffle scatter_channel(int channel, int v) {
    shuffle lanes{};
    for (int lane = 0; lane < 16; ++lane) {
        const int at = 16 * v + lane;
        // Piece 1, lane 0 is output byte 16: 16 % 3 is channel 1 and 16 / 3 is pixel 5. The
        // largest byte, 47, gives pixel 15, so an index always fits one plane vector.
        lanes[lane]  = at % 3 == channel ? static_cast<std::uint8_t>(at / 3) : zero_lane;
    }
    return lanes;
}

// [channel][piece]
constexpr std::array<std::array<shuffle, 3>, 3> gather_shuffles = {{
    {gather_channel(0, 0), gather_channel(0, 1), gather_channel(0, 2)},
    {gather_channel(1, 0), gather_channel(1, 1), gather_channel(1, 2)},
    {gather_channel(2, 0), gather_channel(2, 1), gather_channel(2, 2)},
}};
// [piece][channel]
constexpr std::array<std::array<shuffle, 3>, 3> scatter_shuffles = {{
    {scatter_channel(0, 0), scatter_channel(1, 0), scatter_channel(2, 0)},
    {scatter_channel(0, 1), scatter_channel(1, 1), scatter_channel(2, 1)},
    {scatter_channel(0, 2), scatter_channel(1, 2), scatter_channel(2, 2)},
}};

// The target attribute lets this function be compiled for SSSE3 while the rest of the file keeps
// the build's baseline. The load is the unaligned one because callers may pass any byte address.
__attribute__((target("ssse3"))) static __m128i load(const std::uint8_t * p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Lane k of the result is the byte of v that lanes[k] selects, or zero if its top bit is set.
__attribute__((target("ssse3"))) static __m128i pick(__m128i v, const shuffle & lanes) {
    return _mm_shuffle_epi8(v, load(lanes.data()));
}

__attribute__((target("ssse3"))) static void rgb_to_planes_ssse3(const std::uint8_t * rgb, std::size_t n,
                                                                 std::uint8_t * r, std::uint8_t * g, std::uint8_t * b) {
    std::uint8_t * const out[3] = {r, g, b};
    std::size_t          i      = 0;
    // Written as i + 16 <= n because n is unsigned: n - 16 would wrap for fewer than sixteen
    // pixels.
    for (; i + 16 <= n; i += 16) {
        const __m128i piece[3] = {load(rgb + 3 * i), load(rgb + 3 * i + 16), load(rgb + 3 * i + 32)};
        for (int c = 0; c < 3; ++c) {
            // Each pixel's byte lies in just one of the three pieces, so in every lane two of the
            // or-ed values are zero.
            const __m128i v =
                _mm_or_si128(_mm_or_si128(pick(piece[0], gather_shuffles[c][0]), pick(piece[1], gather_shuffles[c][1])),
                             pick(piece[2], gather_shuffles[c][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out[c] + i), v);
        }
    }
    // Finishes the last n % 16 pixels. With n = 47 the loop covers 0 to 31 and this call copies 32
    // to 46; with n below 16 it does all the work.
    rgb_to_planes_plain(rgb, i, n, r, g, b);
}

__attribute__((target("ssse3"))) static void planes_to_rgb_ssse3(const std::uint8_t * r, const std::uint8_t * g,
                                                                 const std::uint8_t * b, std::size_t n,
                                                                 std::uint8_t * rgb) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i plane[3] = {load(r + i), load(g + i), load(b + i)};
        // Sixteen bytes are not a whole number of pixels, so pieces break inside one: piece 0 ends
        // with red of pixel 5 and piece 1 starts with its green. Each piece therefore draws on all
        // three planes.
        for (int v = 0; v < 3; ++v) {
            const __m128i piece = _mm_or_si128(_mm_or_si128(pick(plane[0], scatter_shuffles[v][0]),
                                                            pick(plane[1], scatter_shuffles[v][1])),
                                               pick(plane[2], scatter_shuffles[v][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(rgb + 3 * i + 16 * v), piece);
        }
    }
    planes_to_rgb_plain(r, g, b, i, n, rgb);
}

static bool has_ssse3() {
    // A function-local static is initialised once, even with concurrent first calls, so later
    // calls only read the stored answer.
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

#endif

void rgb_to_planes(const std::uint8_t * rgb, std::size_t n, std::uint8_t * r, std::uint8_t * g, std::uint8_t * b) {
#if defined(__x86_64__)
    // This test must come before any call to the SSSE3 functions, as a processor without those
    // instructions would fault on them.
    if (has_ssse3()) {
        rgb_to_planes_ssse3(rgb, n, r, g, b);
        return;
    }
#endif
    rgb_to_planes_plain(rgb, 0, n, r, g, b);
}

void planes_to_rgb(const std::uint8_t * r, const std::uint8_t * g, const std::uint8_t * b, std::size_t n,
                   std::uint8_t * rgb) {
#if defined(__x86_64__)
    if (has_ssse3()) {
        planes_to_rgb_ssse3(r, g, b, n, rgb);
        return;
    }
#endif
    planes_to_rgb_plain(r, g, b, 0, n, rgb);
}

}  // namespace engine
