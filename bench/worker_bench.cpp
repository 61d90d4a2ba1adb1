// Benchmarks of the image worker's own work, next to Pillow in worker_reference.py (same pixels, same steps):
// opening a 4000 x 3000 JPEG as the worker does it apart from the network (decode, preview resize, preview JPEG
// write, the encoder's stretch to 1008 x 1008), and turning a 288 x 288 mask into its base64 PNG.
#include "support/file_io.h"
#include "app/worker/image_io.h"
#include "app/worker/masks.h"
#include "app/worker/preview.h"
#include "engine/engine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace {

// The same picture as worker_reference.py: smooth colour gradients plus a little position-hashed noise, so the JPEG
// has the size and texture of a photo rather than of noise.
std::uint32_t mix(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    std::uint32_t h = x * 0x9E3779B1u ^ (y * 0x85EBCA77u) ^ (c * 0xC2B2AE3Du);
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

engine::rgb_image photo(std::uint32_t w, std::uint32_t h) {
    engine::rgb_image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t base[3] = {x * 200 / w, y * 200 / h, (x + y) * 100 / (w + h) + 60};
            for (std::uint32_t c = 0; c < 3; ++c) {
                img.bytes[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint8_t>(base[c] + (mix(x, y, c) & 31));
            }
        }
    }
    return img;
}

// A soft disc: 1 inside radius 80 around (150, 130), falling to 0 over 6 cells.
std::vector<float> disc_mask() {
    std::vector<float> m(engine::MASK_LEN);
    for (std::uint32_t y = 0; y < engine::MASK_SIDE; ++y) {
        for (std::uint32_t x = 0; x < engine::MASK_SIDE; ++x) {
            const float dx = static_cast<float>(x) - 150.0f;
            const float dy = static_cast<float>(y) - 130.0f;
            const float d = std::sqrt(dx * dx + dy * dy);
            m[y * engine::MASK_SIDE + x] = std::fmin(1.0f, std::fmax(0.0f, (86.0f - d) / 6.0f));
        }
    }
    return m;
}

std::filesystem::path scratch() {
    const auto dir = std::filesystem::temp_directory_path() / ("zorvik-worker-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

void open_4000x3000_jpeg(benchmark::State & state) {
    const auto dir = scratch();
    const auto source = dir / "photo.jpg";
    const auto jpeg = app::encode_jpeg(app::pixel_view_of(photo(4000, 3000)), 90).value();
    (void)support::write_file_in_place(source, app::as_chars(jpeg));
    for (auto _ : state) {
        auto image = app::read_image_file(source).value();
        const auto [w, h] = app::preview_size(image.width, image.height);
        const auto preview = engine::stretch_triangle(image, w, h);
        const auto encoded = app::encode_jpeg(app::pixel_view_of(preview), 75).value();
        (void)support::write_file_in_place(dir / "preview.jpg", app::as_chars(encoded));
        auto square = engine::stretch_triangle(image, engine::ENCODER_SIDE, engine::ENCODER_SIDE);
        benchmark::DoNotOptimize(square.bytes.data());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(open_4000x3000_jpeg)->Unit(benchmark::kMillisecond);

void mask_to_png_base64_288(benchmark::State & state) {
    const auto mask = disc_mask();
    for (auto _ : state) {
        auto text = app::mask_to_png_base64(mask);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(mask_to_png_base64_288)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
