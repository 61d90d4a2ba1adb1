// The engine's pixel kernels on full-size photos, each as the program calls it: the erase's dilation into the
// buffer the engine keeps, a resized mask into a buffer its caller keeps, the stretch into a fresh picture.
// scripts/bench.sh times the well-known implementations on the same inputs (engine_reference.py) and prints the
// ratios; the benchmark names are the pairing keys.
#include "bench_inputs.h"

#include <benchmark/benchmark.h>

static void stretch_4000x3000_to_1008(benchmark::State & state) {
    const engine::rgb_image img = bench::photo(4000, 3000);
    for (auto _ : state) {
        engine::rgb_image out = engine::stretch_triangle(img, engine::ENCODER_SIDE, engine::ENCODER_SIDE);
        benchmark::DoNotOptimize(out.bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(img.bytes.size()));
}
BENCHMARK(stretch_4000x3000_to_1008)->Unit(benchmark::kMillisecond);

static void resize_mask_to_4000x3000(benchmark::State & state) {
    const std::vector<float> mask = bench::soft_mask();
    std::vector<float>       out(std::size_t{4000} * 3000);
    for (auto _ : state) {
        engine::resize_mask_into(mask, 4000, 3000, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4000 * 3000 * 4);
}
BENCHMARK(resize_mask_to_4000x3000)->Unit(benchmark::kMillisecond);

static void dilate_4000x3000_r20(benchmark::State & state) {
    const std::vector<std::uint8_t> mask = bench::erase_mask(4000, 3000);
    std::vector<std::uint8_t>       out(mask.size());
    for (auto _ : state) {
        engine::dilate_mask_into(mask, 4000, 3000, 20, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4000 * 3000);
}
BENCHMARK(dilate_4000x3000_r20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
