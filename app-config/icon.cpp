// The icon drawing: a few shapes in unit coordinates, composited back to front, then supersampled.
#include "app-config/icon.h"

#include <algorithm>  // std::clamp
#include <cmath>      // std::hypot, std::cos, std::sin, std::floor, std::lround

namespace app_config {

namespace {

// Draws the icon purely by calculation, with no image file. render_icon visits each pixel, asks
// sample for the colour at 16 points inside it and averages them into bytes. sample works in unit
// coordinates and paints from back to front, later shapes replacing or covering earlier ones, so
// the order of its steps is the stacking order. Colours carry straight alpha between the helpers
// and are premultiplied only for averaging.
struct rgba {
    float r, g, b, a;
};

rgba over(rgba top, rgba bottom) {
    const float a = top.a + bottom.a * (1.0f - top.a);
    // Two fully transparent layers would otherwise lead to a division by zero in mix.
    if (a <= 0.0f) {
        return {0, 0, 0, 0};
    }
    auto mix = [&](float t, float b) { return (t * top.a + b * bottom.a * (1.0f - top.a)) / a; };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

rgba hex(unsigned v, float a = 1.0f) {
    return {((v >> 16) & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, (v & 255) / 255.0f, a};
}

bool in_rounded_rect(float x, float y, float x0, float y0, float x1, float y1, float r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) {
        return false;
    }
    // Clamping gives the nearest point of the rectangle shrunk by r, so the distance test rounds
    // only the corners. Both sides must be at least 2 * r long, or std::clamp gets crossed bounds.
    const float cx = std::clamp(x, x0 + r, x1 - r);
    const float cy = std::clamp(y, y0 + r, y1 - r);
    return std::hypot(x - cx, y - cy) <= r;
}

// The colour of one sample point (x, y in 0..1, y down).
rgba sample(float x, float y) {
    rgba c{0, 0, 0, 0};
    // Returning here also clips the shapes below, shadow included, to the rounded outline.
    if (!in_rounded_rect(x, y, 0.0f, 0.0f, 1.0f, 1.0f, 0.22f)) {
        return c;
    }
    c = hex(0x1c2126);

    const float px0 = 0.14f, py0 = 0.2f, px1 = 0.86f, py1 = 0.8f, cut = 0.58f;
    if (in_rounded_rect(x, y, px0, py0, px1, py1, 0.05f)) {
        if (x < cut) {
            // The photo: a sky that lightens towards the horizon, a sun, a mountain.
            const float t = (y - py0) / (py1 - py0);
            c             = rgba{0.30f + 0.35f * t, 0.52f + 0.25f * t, 0.86f, 1.0f};
            if (std::hypot(x - 0.3f, y - 0.36f) <= 0.075f) {
                c = hex(0xffd45a);
            }
            const float apex_x = 0.46f, apex_y = 0.4f;
            // The half-width grows with depth: 0.115 at y = 0.5, where the snow ends, and 0.46 at
            // the photo's lower edge. There the photo's left edge and the cut trim the slopes.
            const float half = (y - apex_y) * 1.15f;
            if (y >= apex_y && x >= apex_x - half && x <= apex_x + half) {
                c = y < 0.5f ? hex(0xe8eef2) : hex(0x3f8f5a);
            }
        } else {
            // The erased part: a transparency checkerboard.
            const int cx = static_cast<int>(std::floor((x - cut) / 0.07f));
            // Cells are counted from the cut and the photo's top, which keeps both indices from
            // going negative and the parity test simple.
            const int cy = static_cast<int>(std::floor((y - py0) / 0.07f));
            c            = ((cx + cy) % 2 == 0) ? hex(0xd5d9dd) : hex(0x8e969e);
        }
    }

    // The rubber block, tilted over the cut, with a soft shadow under it.
    const float angle    = -0.55f;
    auto        in_block = [&](float ox, float oy, float cx0, float cy0) {
        const float dx = x - cx0 - ox, dy = y - cy0 - oy;
        const float u = dx * std::cos(angle) - dy * std::sin(angle);
        const float v = dx * std::sin(angle) + dy * std::cos(angle);
        // Returns the position along the block, within -0.22 to 0.22, or 2.0 for a point outside.
        // Callers therefore test against 1.0.
        return std::abs(u) <= 0.12f && std::abs(v) <= 0.22f ? v : 2.0f;
    };
    // The shadow is the same shape moved by 0.03 right and down. It must come before the block,
    // which then hides most of it.
    if (in_block(0.03f, 0.03f, 0.6f, 0.5f) <= 1.0f) {
        c = over(hex(0x000000, 0.45f), c);
    }
    const float v = in_block(0.0f, 0.0f, 0.6f, 0.5f);
    if (v <= 1.0f) {
        // The stretch from -0.22 to -0.1 forms the lighter end of the block.
        c = v < -0.1f ? hex(0xc4b5fd) : hex(0x8b5cf6);
    }
    return c;
}

}  // namespace

std::vector<std::uint8_t> render_icon(std::uint32_t size) {
    constexpr int             ss = 4;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
    for (std::uint32_t py = 0; py < size; ++py) {
        for (std::uint32_t px = 0; px < size; ++px) {
            // Average premultiplied samples, then return to straight alpha.
            float r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < ss; ++sy) {
                for (int sx = 0; sx < ss; ++sx) {
                    // The four sample points sit at 0.125, 0.375, 0.625 and 0.875 of the pixel.
                    const float x = (static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / ss) / size;
                    const float y = (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / ss) / size;
                    const rgba  s = sample(x, y);
                    // Weighting by alpha keeps transparent samples from darkening the edge
                    // colours.
                    r += s.r * s.a;
                    g += s.g * s.a;
                    b += s.b * s.a;
                    a += s.a;
                }
            }
            const float    n = ss * ss;
            std::uint8_t * p = &out[(static_cast<std::size_t>(py) * size + px) * 4];
            auto to8 = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
            p[3]     = to8(a / n);
            // With 8 of 16 samples opaque, alpha becomes 128 and the colour is the mean of those 8
            // alone. With none, the bytes stay zero and the division is skipped.
            if (a > 0) {
                p[0] = to8(r / a);
                p[1] = to8(g / a);
                p[2] = to8(b / a);
            }
        }
    }
    return out;
}

}  // namespace app_config
