// The Engine on real ONNX Runtime sessions over the stand-in networks (tools/make_test_models.py).
#include "engine/engine.h"

#include "engine/ort.h"
#include "telemetry/fatal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

fs::path models(std::string_view variant) {
    const char * dir = std::getenv("ZORVIK_TEST_MODELS_DIR");
    if (dir == nullptr) {
        ADD_FAILURE() << "ZORVIK_TEST_MODELS_DIR is not set";
        return {};
    }
    return fs::path(dir) / variant;
}

// A fresh folder under the test's temporary directory, with copies of the named variant's files.
fs::path scratch(std::string_view name, std::string_view copy_of = {}) {
    const fs::path dir = fs::path(::testing::TempDir()) / "zorvik-engine-test" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!copy_of.empty()) {
        for (const auto & entry : fs::directory_iterator(models(copy_of))) {
            fs::copy_file(entry.path(), dir / entry.path().filename());
        }
    }
    return dir;
}

engine::Engine load_tiny(std::string_view variant = "tiny") {
    auto loaded = engine::Engine::load(models(variant), false, engine::Device::Cpu);
    if (!loaded) {
        ADD_FAILURE() << "loading " << variant << ": " << loaded.error().describe();
        std::abort();
    }
    return std::move(*loaded);
}

}  // namespace

TEST(EngineLoad, FindsFilesAndReportsTheFailingNetwork) {
    const fs::path tiny = models("tiny");
    const fs::path empty = scratch("empty");
    const struct {
        const char *    name;
        fs::path        dir;
        bool            fp16;
        engine::Device  device;
        std::string     text;   // empty: the load succeeds
        std::string     cause;  // start of the cause's text, when there is one
    } rows[] = {
        {"plain names on the CPU", tiny, false, engine::Device::Cpu, "", ""},
        {"half-precision names", models("tiny-fp16"), true, engine::Device::Cpu, "", ""},
        {"WebGPU without a GPU still loads", tiny, false, engine::Device::WebGpu, "", ""},
        {"fp16 looks for _fp16 files", tiny, true, engine::Device::Cpu,
         "model file not found: " + (tiny / "sam3_image_encoder_fp16.onnx").string(), ""},
        {"an empty folder names the image encoder", empty, false, engine::Device::Cpu,
         "model file not found: " + (empty / "sam3_image_encoder.onnx").string(), ""},
        {"a missing language encoder is found after the image encoder", models("no-language"), false,
         engine::Device::Cpu,
         "model file not found: " + (models("no-language") / "sam3_language_encoder.onnx").string(), ""},
        {"files that are not models", models("not-a-model"), false, engine::Device::Cpu, "loading image encoder",
         "ort: "},
        {"Cuda is not built in", tiny, false, engine::Device::Cuda, "loading image encoder",
         "zorvik-rs built without the `cuda` feature"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        auto loaded = engine::Engine::load(r.dir, r.fp16, r.device);
        if (r.text.empty()) {
            ASSERT_TRUE(loaded) << loaded.error().describe();
            EXPECT_EQ(loaded->device(), r.device);
            EXPECT_EQ(loaded->model_dir(), r.dir);
            EXPECT_FALSE(loaded->has_inpainter());
            EXPECT_EQ(loaded->text_cache_size(), 0u);
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), r.text);
        if (r.cause.empty()) {
            EXPECT_EQ(loaded.error().cause, nullptr);
        } else {
            ASSERT_NE(loaded.error().cause, nullptr);
            EXPECT_EQ(loaded.error().cause->text().rfind(r.cause, 0), 0u) << loaded.error().cause->text();
        }
    }
}

TEST(EngineLoad, DeviceNamesAndModelPaths) {
    EXPECT_EQ(engine::device_name(engine::Device::Cpu), "Cpu");
    EXPECT_EQ(engine::device_name(engine::Device::Cuda), "Cuda");
    EXPECT_EQ(engine::device_name(engine::Device::WebGpu), "WebGpu");
    const auto path = engine::model_file_path(models("tiny-fp16"), "sam3_decoder", true);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "sam3_decoder_fp16.onnx");
}
