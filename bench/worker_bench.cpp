// Benchmarks of the image worker's own work, next to Pillow in worker_reference.py (same pixels, same steps):
// opening a 4000 x 3000 JPEG as the worker does it apart from the network (decode, preview resize, preview JPEG
// write, the encoder's stretch to 1008 x 1008), turning a 288 x 288 mask into its base64 PNG, and a cropped cut-out
// of a 4000 x 3000 photo (the mask resized inside the crop only, alpha and colour composed in one pass).
#include "support/file_io.h"
#include "app/worker/image_io.h"
#include "app/worker/masks.h"
#include "app/worker/preview.h"
#include "engine/engine.h"
#include "bench_inputs.h"
#include "tests/support/temp_folder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace {


// A soft disc: 1 inside radius 80 around (150, 130), falling to 0 over 6 cells.
std::vector<float> disc_mask() {
    std::vector<float> m(engine::mask_len);
    for (std::uint32_t y = 0; y < engine::MASK_SIDE; ++y) {
        for (std::uint32_t x = 0; x < engine::MASK_SIDE; ++x) {
            const float dx               = static_cast<float>(x) - 150.0f;
            const float dy               = static_cast<float>(y) - 130.0f;
            const float d                = std::sqrt(dx * dx + dy * dy);
            m[y * engine::MASK_SIDE + x] = std::fmin(1.0f, std::fmax(0.0f, (86.0f - d) / 6.0f));
        }
    }
    return m;
}

void open_4000x3000_jpeg(benchmark::State & state) {
    const test_support::temp_folder scratch;  // this run's own: runs of other users or at once never meet
    const auto &                    dir    = scratch.path();
    const auto                      source = dir / "photo.jpg";
    const auto                      jpeg =
        app::worker::encode_jpeg(app::worker::pixel_view_of(bench::gradient_photo(4000, 3000)), 90).value();
    (void)support::write_file_in_place(source, app::worker::as_chars(jpeg));
    for (auto _ : state) {
        auto image         = app::worker::read_image_file(source).value();
        const auto [w, h]  = app::worker::preview_size(image.width, image.height);
        const auto preview = engine::stretch_triangle(image, w, h);
        const auto encoded = app::worker::encode_jpeg(app::worker::pixel_view_of(preview), 75).value();
        (void)support::write_file_in_place(dir / "preview.jpg", app::worker::as_chars(encoded));
        auto square = engine::stretch_triangle(image, engine::ENCODER_SIDE, engine::ENCODER_SIDE);
        benchmark::DoNotOptimize(square.bytes.data());
    }
}
BENCHMARK(open_4000x3000_jpeg)->Unit(benchmark::kMillisecond);

void mask_to_png_base64_288(benchmark::State & state) {
    const auto mask = disc_mask();
    for (auto _ : state) {
        auto text = app::worker::mask_to_png_base64(mask);
        benchmark::DoNotOptimize(text->data());
    }
}
BENCHMARK(mask_to_png_base64_288)->Unit(benchmark::kMicrosecond);

// The disc's box, padded by a cell: about 2400 x 1800 pixels of the photo.
void build_cutout_crop_4000x3000(benchmark::State & state) {
    const auto              photo = bench::gradient_photo(4000, 3000);
    const engine::Detection disc{.mask  = disc_mask(),
                                 .bbox  = {63.0f / 288, 43.0f / 288, 237.0f / 288, 217.0f / 288},
                                 .score = 1.0f};
    const std::uint64_t     first[] = {0};
    for (auto _ : state) {
        auto cut = app::worker::build_cutout(photo, std::span(&disc, 1), first, true).value();
        benchmark::DoNotOptimize(cut.bytes.data());
    }
}
BENCHMARK(build_cutout_crop_4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
