// The Engine on real ONNX Runtime sessions over the stand-in networks (tools/make_test_models.py).
#include "engine/engine.h"

#include "engine/ort.h"
#include "support/fatal.h"
#include "support/thread_count.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace fs = std::filesystem;

namespace {

// ADD_FAILURE records the failure without returning, which lets this non-void function report it;
// the ASSERT macros can only return from void functions. Without the variable the caller gets an
// empty path.
fs::path models(std::string_view variant) {
    const char * dir = std::getenv("ZORVIK_TEST_MODELS_DIR");
    if (dir == nullptr) {
        ADD_FAILURE() << "ZORVIK_TEST_MODELS_DIR is not set";
        return {};
    }
    return fs::path(dir) / variant;
}

// Copies the named variant's files into `dir`.
void copy_variant(const fs::path & dir, std::string_view variant) {
    // copy_file is called without options, so it throws if a file of the same name is already in
    // `dir`; the target must not hold any of the variant's files yet.
    for (const auto & entry : fs::directory_iterator(models(variant))) {
        fs::copy_file(entry.path(), dir / entry.path().filename());
    }
}

// Engine has no public default constructor, so there is no empty engine to hand back after a
// failed load. The failure is printed with its causes and the whole test program is aborted. On
// success the engine is moved out of the result, because it cannot be copied.
engine::Engine load_variant(std::string_view variant = "tiny") {
    auto loaded = engine::Engine::load(models(variant), false, engine::Device::Cpu);
    if (!loaded) {
        ADD_FAILURE() << "loading " << variant << ": " << loaded.error().describe();
        std::abort();
    }
    return std::move(*loaded);
}

engine::rgb_image filled(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    // Widening `w` first makes the whole product a std::size_t, so the byte count does not wrap at
    // 32 bits. All three channels get the same value, which makes the picture grey; a width or
    // height of 0 gives an empty buffer.
    return engine::rgb_image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, value)};
}

// A black image with a white rectangle (pixels [x0, x1) x [y0, y1)).
engine::rgb_image bright_rect(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                              std::uint32_t y1) {
    engine::rgb_image img = filled(w, h, 0);
    for (std::uint32_t y = y0; y < y1; ++y) {
        // The offset is that of the row's first bright pixel, three bytes a pixel: for x0 = 140, y
        // = 280 and w = 1008 it is (280 * 1008 + 140) * 3. The caller must keep x0 <= x1 <= w and
        // y1 <= h; the unsigned x1 - x0 would wrap otherwise.
        std::fill_n(img.bytes.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * w + x0) * 3), (x1 - x0) * 3,
                    std::uint8_t{255});
    }
    return img;
}

// The values and shape of a float tensor of an embedding.
std::pair<std::vector<float>, std::vector<std::int64_t>> read_tensor(const engine::tensor_ref & value) {
    // The values are copied into a vector, so the result does not depend on the tensor staying
    // alive. The element type is not checked before the cast, so the caller must pass a tensor of
    // 32-bit floats.
    auto info = engine::describe_value(value.get());
    auto data = engine::tensor_data(value.get());
    if (!info || !data) {
        ADD_FAILURE() << "cannot read a tensor";
        return {};
    }
    const auto * f = static_cast<const float *>(*data);
    return {std::vector<float>(f, f + info->n_elements), info->dims};
}

// Runs `body` on its own thread and returns the message it ended with through fatal(), or "" when it returned.
std::string fatal_message_of(const std::function<void()> & body) {
    // The crash hook is a plain function pointer and cannot capture anything, so it reaches the
    // promise through this static pointer. That also means only one call of this function may be
    // running at a time.
    static std::promise<std::string> * pending = nullptr;
    std::promise<std::string>          message;
    pending = &message;
    support::set_crash_hook(
        +[](std::string_view text, const std::source_location &) noexcept { pending->set_value(std::string(text)); });
    // fatal() ends the thread that calls it, so the body gets a thread of its own and the test's
    // thread survives to check the message. The empty message is set only when the body returns
    // normally; a promise takes a value once, so exactly one of the two paths may set it.
    std::thread worker([&] {
        body();
        message.set_value("");
    });
    // The order matters: the join guarantees that the worker is done with the local promise, and
    // the hook is then removed before that promise goes out of scope, since `pending` still points
    // at it.
    worker.join();
    support::set_crash_hook(nullptr);
    return message.get_future().get();
}

}  // namespace

TEST(EngineLoad, FindsFilesAndReportsTheFailingNetwork) {
    const fs::path                  tiny = models("tiny");
    const test_support::temp_folder scratch;
    const fs::path                  empty = scratch.path();
    const struct {
        const char *   name;
        fs::path       dir;
        bool           fp16;
        engine::Device device;
        std::string    text;   // empty: the load succeeds
        std::string    cause;  // start of the cause's text, when there is one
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
        // A row with an empty text must load. The device checked is the one asked for, so the
        // WebGpu row expects WebGpu back even on a machine without a GPU. The last two checks pin
        // down that loading alone neither makes the inpainter nor encodes a text.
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
        // A missing file is found before any session is made, so its error stands alone. A network
        // that is there but cannot be loaded gives the step's name as the text and the session's
        // error as the cause.
        if (r.cause.empty()) {
            EXPECT_EQ(loaded.error().cause, nullptr);
        } else {
            ASSERT_NE(loaded.error().cause, nullptr);
            // rfind with position 0 can only match at the very start, so this is a prefix test.
            // ONNX Runtime's wording after "ort: " is its own and is not compared.
            EXPECT_EQ(loaded.error().cause->text().rfind(r.cause, 0), 0u) << loaded.error().cause->text();
        }
    }
}

TEST(EngineLoad, DeviceNamesAndModelPaths) {
    EXPECT_EQ(engine::device_name(engine::Device::Cpu), "Cpu");
    EXPECT_EQ(engine::device_name(engine::Device::Cuda), "Cuda");
    EXPECT_EQ(engine::device_name(engine::Device::WebGpu), "WebGpu");
    // The `true` asks for half precision, which puts "_fp16" between the network's name and the
    // extension; only the last path component is compared, as the folder comes from the
    // environment.
    const auto path = engine::model_file_path(models("tiny-fp16"), "sam3_decoder", true);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "sam3_decoder_fp16.onnx");
}

TEST(EncodeImage, StretchesToTheEncoderSquareAndKeepsTheSourceSize) {
    const engine::Engine eng = load_variant();
    // A 1008 x 1008 image with a bright square reaches the encoder unchanged: the 7 x 7 block means of its grey
    // level come back as backbone_fpn_1.
    const auto square = bright_rect(1008, 1008, 140, 280, 420, 700);
    // The rectangle's edges are multiples of 7, so no block is partly covered: columns 140 to 420
    // become blocks 20 to 60 and rows 280 to 700 become blocks 40 to 100. Each block mean is
    // therefore 0 or 1 with nothing in between.
    auto       e      = eng.encode_image(square);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->width, 1008u);
    EXPECT_EQ(e->height, 1008u);
    const auto [fpn1, dims] = read_tensor(e->backbone_fpn_1);
    EXPECT_EQ(dims, (std::vector<std::int64_t>{1, 1, 144, 144}));
    // 1008 / 7 gives 144 blocks a side. Steps of 11 and 7 sample 14 rows and 21 columns, enough to
    // hit the inside and the outside on every side of the square without checking all 20736
    // values.
    for (std::size_t by = 0; by < 144; by += 11) {
        for (std::size_t bx = 0; bx < 144; bx += 7) {
            const bool inside = bx >= 20 && bx < 60 && by >= 40 && by < 100;
            EXPECT_NEAR(fpn1[by * 144 + bx], inside ? 1.0f : 0.0f, 1e-6f) << bx << "," << by;
        }
    }

    const struct {
        std::uint32_t w, h;
    } sizes[] = {{4000, 3000}, {0, 0}, {1, 1}, {2016, 1008}};
    // These sizes shrink, enlarge and change the proportions of the picture, and one is empty. A
    // uniform grey must survive any stretch, so 200 comes back as 200 / 255, about 0.784; the
    // empty image is encoded as black and gives 0. The embedding still reports the source size, 0
    // x 0 included.
    for (const auto & s : sizes) {
        auto other = eng.encode_image(filled(s.w, s.h, 200));
        ASSERT_TRUE(other) << other.error().text();
        EXPECT_EQ(other->width, s.w);
        EXPECT_EQ(other->height, s.h);
        const auto [values, d] = read_tensor(other->backbone_fpn_0);
        EXPECT_NEAR(values[0], s.w == 0 ? 0.0f : 200.0f / 255.0f, 1e-6f) << "grey level of " << s.w << "x" << s.h;
    }
}

TEST(EncodeImage, EachChannelReachesItsOwnPlane) {
    // The stand-in encoder weighs red, green and blue 4 : 2 : 1, so a swap of any two planes shows. Stripes of pure
    // red, green and blue, at the encoder's size and stretched to it.
    const engine::Engine eng = load_variant();
    // With a width of 1008 the height is 672, so only the rows are stretched; with 96 the height
    // is 64 and both directions are. Both widths divide by 3, which keeps the stripes equally
    // wide.
    for (const std::uint32_t w : {1008u, 96u}) {
        SCOPED_TRACE(w);
        const std::uint32_t h       = w * 2 / 3;
        engine::rgb_image   stripes = filled(w, h, 0);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                // x * 3 / w is both the stripe's number and the channel to light: for w = 96,
                // columns 0 to 31 give 0 (red), 32 to 63 give 1 (green) and 64 to 95 give 2
                // (blue). The multiplication must come before the integer division, or the result
                // would be 0 everywhere.
                stripes.bytes[(std::size_t{y} * w + x) * 3 + x * 3 / w] = 255;
            }
        }
        auto e = eng.encode_image(stripes);
        ASSERT_TRUE(e) << e.error().text();
        const auto [fpn1, dims] = read_tensor(e->backbone_fpn_1);
        // A stripe is 1008 / 3 = 336 encoder pixels, or 48 blocks of 7, so the middles lie at
        // blocks 24, 72 and 120. Staying away from the stripe edges keeps out the colours that the
        // stretch blends there. The expected values are each channel's weight over the sum 4 + 2 +
        // 1.
        for (const std::size_t by : {10u, 72u, 130u}) {
            // Block columns in the middle of each stripe (48 blocks wide).
            EXPECT_NEAR(fpn1[by * 144 + 24], 4.0f / 7.0f, 1e-6f) << "red, row " << by;
            EXPECT_NEAR(fpn1[by * 144 + 72], 2.0f / 7.0f, 1e-6f) << "green, row " << by;
            EXPECT_NEAR(fpn1[by * 144 + 120], 1.0f / 7.0f, 1e-6f) << "blue, row " << by;
        }
    }
}

TEST(EncodeImage, NamesTheFirstMissingOutput) {
    const struct {
        const char * variant;
        const char * text;
    } rows[] = {{"encoder-no-fpn2", "encoder output backbone_fpn_2 missing"},
                {"encoder-no-pos", "encoder output vision_pos_enc_2 missing"}};
    for (const auto & r : rows) {
        // load_variant aborts when a load fails, so getting past this line shows that a network
        // lacking an output still loads; the lack is reported only when the image is encoded.
        const engine::Engine eng = load_variant(r.variant);
        auto                 e   = eng.encode_image(filled(64, 48, 9));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().text(), r.text);
    }
}

TEST(Segment, BoxPromptGivesTheBoxRegion) {
    engine::Engine eng = load_variant();
    auto           e   = eng.encode_image(filled(640, 480, 100));
    ASSERT_TRUE(e);
    // Centre and size become edges: 0.5 -/+ 0.125 gives 0.375 and 0.625, and 0.25 -/+ 0.25 gives 0
    // and 0.5. All of these are exact in binary, so the box can be compared for equality.
    auto found = eng.segment(*e, engine::Prompt::box({0.5f, 0.25f, 0.25f, 0.5f}));
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    const engine::Detection & d = (*found)[0];
    EXPECT_EQ(d.score, 0.9f);
    EXPECT_EQ(d.bbox, (std::array<float, 4>{0.375f, 0.0f, 0.625f, 0.5f}));
    ASSERT_EQ(d.mask.size(), engine::mask_len);
    // On the 288 x 288 mask the box covers columns 108 to 180 and rows 0 to 144. Row 72, column
    // 144 is its middle; column 100 lies just left of it and row 200 below it.
    EXPECT_EQ(d.mask[72 * 288 + 144], 1.0f);
    EXPECT_EQ(d.mask[72 * 288 + 100], 0.0f);
    EXPECT_EQ(d.mask[200 * 288 + 144], 0.0f);
}

TEST(Segment, TextPromptFollowsTheImageSortedByScore) {
    engine::Engine eng = load_variant();
    // Bright top-left quarter, dark elsewhere: the dark region is larger, so it scores higher.
    auto e = eng.encode_image(bright_rect(800, 600, 0, 0, 400, 300));
    ASSERT_TRUE(e);
    auto found = eng.segment(*e, engine::Prompt::text("power lines"));  // two tokens: two instances
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 2u);
    const engine::Detection & dark   = (*found)[0];
    const engine::Detection & bright = (*found)[1];
    EXPECT_GT(dark.score, bright.score);
    // The bright rectangle covers 400 * 300 of 800 * 600 pixels, a quarter of the image, so its
    // score is 0.3 + 0.6 * 0.25 = 0.45. The dark three quarters must come out higher, which puts
    // them at index 0.
    EXPECT_NEAR(bright.score, 0.3f + 0.6f * 0.25f, 1e-6f);
    EXPECT_EQ(bright.bbox, (std::array<float, 4>{0.0f, 0.0f, 0.5f, 0.5f}));
    EXPECT_EQ(bright.mask[10 * 288 + 10], 1.0f);
    EXPECT_EQ(bright.mask[200 * 288 + 200], 0.0f);
    EXPECT_EQ(dark.mask[200 * 288 + 200], 1.0f);

    auto none = eng.segment(*e, engine::Prompt::text(""));  // no tokens: the decoder finds nothing
    // Finding nothing is a success with an empty list, not an error, so a caller must check the
    // size before it takes the first detection.
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());
}

TEST(Segment, EncodesEachLanguageTextOnce) {
    engine::Engine eng = load_variant();
    auto           e   = eng.encode_image(filled(32, 32, 128));
    ASSERT_TRUE(e);
    const engine::prompt_box box{0.5f, 0.5f, 0.06f, 0.06f};
    const struct {
        engine::Prompt prompt;
        std::size_t    cache_size;
    } steps[] = {
        {engine::Prompt::box(box), 1},                 // "visual"
        {engine::Prompt::text_box(box, "visual"), 1},  // the same entry
        {engine::Prompt::text("visual"), 1},
        {engine::Prompt::text("person"), 2},
        {engine::Prompt::text("Person"), 3},  // same tokens, another text
        {engine::Prompt::text(" person"), 4},
        {engine::Prompt::text_box(box, "person"), 4},
    };
    // The steps share one engine and must run in this order, since each expected size counts the
    // entries left by the steps before it. The key is the exact text: "Person" and " person" each
    // add an entry, while the last step finds "person" from the fourth and leaves the size at 4.
    for (const auto & step : steps) {
        auto found = eng.segment(*e, step.prompt);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(eng.text_cache_size(), step.cache_size);
    }
    EXPECT_TRUE(eng.is_text_cached("visual"));
    EXPECT_TRUE(eng.is_text_cached(" person"));
}

TEST(Segment, BrokenNetworks) {
    {
        engine::Engine eng = load_variant("language-no-memory");
        auto           e   = eng.encode_image(filled(32, 32, 1));
        ASSERT_TRUE(e);
        auto found = eng.segment(*e, engine::Prompt::text("cat"));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().text(), "language output text_memory missing");
        EXPECT_EQ(eng.text_cache_size(), 0u) << "a failed language step caches nothing";
    }
    {
        engine::Engine eng = load_variant("decoder-double");
        auto           e   = eng.encode_image(filled(32, 32, 1));
        ASSERT_TRUE(e);
        auto found = eng.segment(*e, engine::Prompt::text("cat"));
        ASSERT_FALSE(found);
        // The decoder has run by the time its outputs' types are looked at, and a wrong type is an
        // ordinary error value; only a missing or too short output is fatal.
        EXPECT_EQ(found.error().text(), "decoder output boxes is not a tensor of 32-bit floats");
        EXPECT_TRUE(eng.is_text_cached("cat")) << "the language step succeeded, so its text stays cached";
    }
    {
        engine::Engine eng = load_variant("decoder-float-labels");
        auto           e   = eng.encode_image(filled(32, 32, 1));
        ASSERT_TRUE(e);
        auto found = eng.segment(*e, engine::Prompt::text("cat"));
        ASSERT_FALSE(found);
        // The message is ONNX Runtime's own, so only a telling part of it is searched for. The
        // next check makes sure that the "ort: " prefix, which errors from making a session carry,
        // is absent from a failed run.
        EXPECT_NE(found.error().text().find("data type"), std::string::npos) << found.error().text();
        EXPECT_NE(found.error().text().rfind("ort: ", 0), 0u) << "run failures carry ONNX Runtime's text alone";
    }
    {
        engine::Engine eng = load_variant("decoder-no-masks");
        auto           e   = eng.encode_image(filled(32, 32, 1));
        ASSERT_TRUE(e);
        // `returned` is written on the worker thread and read here without an atomic; the join
        // inside fatal_message_of orders the two. It stays false because fatal() never comes back
        // to the line after segment().
        bool       returned = false;
        const auto message  = fatal_message_of([&] {
            (void)eng.segment(*e, engine::Prompt::text("cat"));
            returned = true;
        });
        EXPECT_EQ(message, "decoder output masks missing");
        EXPECT_FALSE(returned) << "a broken decoder ends the calling thread";
    }
}

TEST(SortByScore, TotalOrderAndStable) {
    const float                    nan  = std::numeric_limits<float>::quiet_NaN();
    const float                    inf  = std::numeric_limits<float>::infinity();
    // The values cover what a plain `>` gets wrong: it leaves NaN unordered, which is no valid
    // ordering for a sort, and it treats +0 and -0 as equal. The two 0.9 entries at positions 1
    // and 2 show whether ties keep their order.
    const float                    in[] = {0.2f, 0.9f, 0.9f, 0.5f, -0.0f, 0.0f, -nan, nan, -inf, inf};
    std::vector<engine::Detection> d;
    for (std::size_t i = 0; i < std::size(in); ++i) {
        // The left edge of the box carries the input position, so the order after sorting can be
        // read back even for NaNs and equal scores.
        d.push_back(engine::Detection{{}, {static_cast<float>(i), 0, 0, 0}, in[i]});
    }
    engine::sort_by_score(d);
    std::vector<float> order;
    for (const auto & x : d) {
        order.push_back(x.bbox[0]);  // the decoder position
    }
    // Position 7 is +NaN and comes first, then infinity (9), the tied pair 1 and 2, 0.5 (3), 0.2
    // (0), +0 (5), -0 (4), minus infinity (8), and -NaN (6) last.
    EXPECT_EQ(order, (std::vector<float>{7, 9, 1, 2, 3, 0, 5, 4, 8, 6}));
}

TEST(Erase, FillsTheGrownHoleAndKeepsTheRest) {
    engine::Engine eng = load_variant();
    // 64 x 48 (r = 6): left half 200, right half 50; one erased pixel at (10, 10) in the left half.
    engine::rgb_image img = filled(64, 48, 50);
    for (std::size_t y = 0; y < 48; ++y) {
        std::fill_n(img.bytes.begin() + static_cast<std::ptrdiff_t>(y * 64 * 3), 32 * 3, std::uint8_t{200});
    }
    std::vector<std::uint8_t> mask(64 * 48, 0);
    mask[10 * 64 + 10] = 255;
    auto out           = eng.erase(img, mask);
    ASSERT_TRUE(out) << out.error().describe();
    EXPECT_TRUE(eng.has_inpainter());
    ASSERT_EQ(out->width, 64u);
    ASSERT_EQ(out->height, 48u);
    // Kept: 3072 - 169 pixels; the mean colour of those fills the 13 x 13 hole from (4, 4) to (16, 16).
    const double kept_bright = 32.0 * 48 - 169;
    // The hole lies wholly in the bright half, so 32 * 48 - 169 = 1367 bright and 1536 dark pixels
    // are kept. Their mean is (1367 * 200 + 1536 * 50) / 2903, about 120.6, which rounds to 121.
    const double mean        = (kept_bright * 200 + 32.0 * 48 * 50) / (64.0 * 48 - 169);
    for (std::uint32_t y = 0; y < 48; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            const bool         hole = x >= 4 && x <= 16 && y >= 4 && y <= 16;
            const std::uint8_t want = hole ? static_cast<std::uint8_t>(std::lround(mean)) : img.bytes[(y * 64 + x) * 3];
            // Inside the hole a difference of 1 is allowed for the network's own rounding;
            // outside, the bytes must be identical. Reading the output's green byte against the
            // source's red one works because the source is grey.
            EXPECT_NEAR(out->bytes[(y * 64 + x) * 3 + 1], want, hole ? 1 : 0) << x << "," << y;
        }
    }
    // An empty mask still runs the network, which keeps everything.
    auto same = eng.erase(img, std::vector<std::uint8_t>(64 * 48, 0));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->bytes, img.bytes);
}

TEST(Erase, OneEngineErasesPicturesOfAnySizeInTurn) {
    // The engine keeps its input buffers between erases: a smaller picture after a larger one, and the larger one
    // again, must give what a fresh engine gives.
    const auto picture = [](std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
        engine::rgb_image img = filled(w, h, 0);
        for (std::size_t i = 0; i < img.bytes.size(); ++i) {
            // A fixed formula in place of a random source gives the same picture on every run. The
            // cast keeps bits 24 to 31 of the product, so the result is the same whether or not
            // std::size_t is wider than 32 bits.
            img.bytes[i] = static_cast<std::uint8_t>((i + seed) * 2654435761u >> 24);
        }
        std::vector<std::uint8_t> mask(std::size_t{w} * h, 0);
        mask[(h / 2) * w + seed % w] = 255;
        return std::pair{img, mask};
    };
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{90, 70}, {40, 30}, {90, 70}, {30, 100}};
    engine::Engine                                kept    = load_variant();
    std::uint32_t                                 seed    = 1;
    for (const auto & [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // The seed changes with every picture, so the two 90 x 70 pictures differ in content and
        // in the erased pixel. Anything left over from the first would show in the second.
        const auto [img, mask] = picture(w, h, seed++);
        // A new engine for each size has no earlier erase behind it and so serves as the reference
        // for the engine that is kept.
        engine::Engine fresh   = load_variant();
        auto           want    = fresh.erase(img, mask);
        auto           got     = kept.erase(img, mask);
        ASSERT_TRUE(want && got);
        EXPECT_EQ(got->bytes, want->bytes);
    }
}

TEST(Erase, Failures) {
    {
        engine::Engine eng        = load_variant();
        // One byte short of 640 * 480 = 307200 gives the 307199 in the message. The length is
        // checked before the inpainter is loaded, so the mistake costs no load and leaves
        // has_inpainter() false.
        auto           short_mask = eng.erase(filled(640, 480, 1), std::vector<std::uint8_t>(640 * 480 - 1));
        ASSERT_FALSE(short_mask);
        EXPECT_EQ(short_mask.error().text(), "mask size mismatch: 307199 vs 640x480");
        EXPECT_FALSE(eng.has_inpainter()) << "a bad mask loads nothing";
    }
    const struct {
        const char * variant;
        std::string  text;
    } rows[] = {
        {"inpainter-512", "inpaint output size mismatch: 512x512 vs 640x480"},
        {"inpainter-float", "inpainter output result is not a tensor of unsigned 8-bit integers"},
    };
    // The mask is all zeros, yet these errors still appear, since the network runs for an empty
    // mask too and its output is checked every time.
    for (const auto & r : rows) {
        engine::Engine eng = load_variant(r.variant);
        auto           out = eng.erase(filled(640, 480, 1), std::vector<std::uint8_t>(640 * 480));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), r.text);
    }
    {
        engine::Engine eng   = load_variant();
        auto           empty = eng.erase(engine::rgb_image{}, {});
        // Either outcome is accepted for a 0 x 0 image: a result, or an error that has a text.
        // What is ruled out is ending the thread or the program.
        EXPECT_TRUE(empty || !empty.error().text().empty()) << "an empty image is answered, not a crash";
    }
    {
        engine::Engine eng      = load_variant("inpainter-no-result");
        bool           returned = false;
        const auto     message  = fatal_message_of([&] {
            (void)eng.erase(filled(8, 8, 1), std::vector<std::uint8_t>(64));
            returned = true;
        });
        EXPECT_EQ(message, "inpainter output result missing");
        EXPECT_FALSE(returned);
    }
}

TEST(Erase, LoadsTheInpainterOnceItExists) {
    const test_support::temp_folder scratch;
    const fs::path &                dir = scratch.path();
    copy_variant(dir, "no-inpainter");
    // The load succeeds without the inpainter's file, as only the first erase looks for it. The
    // steps below use this one engine while the file goes from absent to unreadable to good, which
    // shows that a failed attempt is not remembered.
    auto loaded = engine::Engine::load(dir, false, engine::Device::Cpu);
    ASSERT_TRUE(loaded);
    const auto img  = filled(16, 16, 7);
    const auto mask = std::vector<std::uint8_t>(256, 0);

    auto missing = loaded->erase(img, mask);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "model file not found: " + (dir / "migan_pipeline_v2.onnx").string());

    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the next erase opens the file.
        std::ofstream(dir / "migan_pipeline_v2.onnx") << "not a model";
    }
    auto broken = loaded->erase(img, mask);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "loading MI-GAN inpainter");
    ASSERT_NE(broken.error().cause, nullptr);
    EXPECT_EQ(broken.error().cause->text().rfind("ort: ", 0), 0u);
    EXPECT_FALSE(loaded->has_inpainter());

    // overwrite_existing is needed because the unreadable file is still in place; without it the
    // copy would throw.
    fs::copy_file(models("tiny") / "migan_pipeline_v2.onnx", dir / "migan_pipeline_v2.onnx",
                  fs::copy_options::overwrite_existing);
    auto works = loaded->erase(img, mask);
    ASSERT_TRUE(works) << works.error().describe();
    EXPECT_TRUE(loaded->has_inpainter());
}

// ONNX Runtime tells of memory running out in its own words, in any failure, a session's making included: such a
// failure says "out of memory" first ("out of memory while loading MI-GAN inpainter"), ONNX Runtime's words kept as
// its cause; any other failure keeps its step's name.
TEST(Erase, ALoadThatRunsOutOfMemorySaysSo) {
    // Every status is made with the same code and differs only in its message, so telling memory
    // failures apart has to rest on ONNX Runtime's words.
    const auto failed = [](const char * message) {
        return engine::ort_error(engine::ort::get().CreateStatus(1, message));
    };
    struct row {
        const char * message;
        std::string  want;
    };
    const std::string loading = "loading MI-GAN inpainter";
    const row         rows[]  = {
        {"std::bad_alloc", "out of memory while " + loading},
        {"Exception during initialization: std::bad_alloc", "out of memory while " + loading},
        {"Failed to allocate memory for requested buffer of size 4096", "out of memory while " + loading},
        {"Load model from m.onnx failed: Protobuf parsing failed.", loading},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(failed(r.message).text(),
                  r.want.starts_with("out of memory") ? "out of memory" : "ort: " + std::string(r.message));
        // loading_error puts "out of memory while " before the step's name for a memory failure
        // and uses the name alone for any other. In both cases the original message stays at the
        // end of the chain that describe() prints. None of these counts as a failure that may pass
        // by itself.
        const engine::error e = engine::loading_error(loading, failed(r.message));
        EXPECT_EQ(e.text(), r.want);
        EXPECT_TRUE(e.describe().ends_with(std::string("ort: ") + r.message)) << e.describe();
        EXPECT_FALSE(engine::failed_for_now(e));
    }
    // Threads the system would not start are the engine's failure, not the network's: said as they are, and worth
    // another try once the limit lifts.
    const std::string no_threads =
        "could not start 7 processing threads: Resource temporarily unavailable (os error 11)";
    // This error does not come from ONNX Runtime, and loading_error hands it on unchanged, without
    // the step's name. failed_for_now() can then recognise it and tell the caller that a later
    // load may succeed.
    const engine::error threads = engine::loading_error(loading, engine::error::plain(no_threads));
    EXPECT_EQ(threads.text(), no_threads);
    EXPECT_TRUE(engine::failed_for_now(threads));
}

namespace {

// The threads of this process, by name (the kernel's comm of each task).
std::multiset<std::string> thread_names() {
    // Pool threads share one name, so a multiset is needed to keep their number; a set would fold
    // them into one entry. The listing relies on Linux's /proc.
    std::multiset<std::string> names;
    for (const auto & task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string   name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

}  // namespace

// Every thread ONNX Runtime runs on is started with the environment, one fewer than the pool's size (the caller's
// is one of them): loading networks, making the inpainter's session at the first erase and running them start none,
// so none can fail to start in the middle of a request.
TEST(Threads, ThePoolStartsWithTheEnvironmentAndSessionsStartNone) {
    engine::Engine first  = load_variant();  // the environment exists from here on
    // The first engine has to exist before this snapshot, or the pool's own threads would show up
    // as new ones in the comparison below.
    const auto     before = thread_names();
    const auto     pool   = support::configured_threads();
    ASSERT_TRUE(pool) << pool.error();
    // With a configured size of 8, for example, 7 threads carry the pool's name, and the thread
    // that calls the engine is the eighth.
    EXPECT_EQ(before.count("ort-pool"), *pool - 1);

    engine::Engine second = load_variant();
    auto           e      = second.encode_image(bright_rect(64, 48, 16, 12, 48, 36));
    ASSERT_TRUE(e) << e.error().text();
    ASSERT_TRUE(second.segment(*e, engine::Prompt::text("a cat")));
    // Together with the two calls before it, this makes and runs all four networks' sessions,
    // including the inpainter's, which is created only here.
    ASSERT_TRUE(second.erase(filled(64, 48, 7), std::vector<std::uint8_t>(64 * 48, 1)));
    EXPECT_TRUE(second.has_inpainter());
    const auto after = thread_names();
    // Comparing the whole multisets, not just the pool's count, catches a new thread under any
    // name as well as one that has ended.
    EXPECT_EQ(after, before) << "threads before: " << before.size() << ", after: " << after.size();
}

TEST(FullShapedNetworks, RunEndToEnd) {
    engine::Engine eng = load_variant("full");
    auto           e   = eng.encode_image(bright_rect(4000, 3000, 1000, 750, 3000, 2250));
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->width, 4000u);
    EXPECT_EQ(e->height, 3000u);
    // The sides are ENCODER_SIDE divided by 3.5, 7 and 14, each level half the one before; the
    // position encoding has the shape of the smallest level.
    const std::pair<const engine::tensor_ref *, std::vector<std::int64_t>> shapes[] = {
        {&e->backbone_fpn_0, {1, 256, 288, 288}},
        {&e->backbone_fpn_1, {1, 256, 144, 144}},
        {&e->backbone_fpn_2, {1, 256, 72, 72}},
        {&e->vision_pos_enc_2, {1, 256, 72, 72}},
    };
    for (const auto & [value, dims] : shapes) {
        auto info = engine::describe_value(value->get());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->dims, dims);
    }
    auto found = eng.segment(*e, engine::Prompt::text("a cat"));
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 2u);
    // The dark region surrounds the rectangle and touches all four edges, so its box is the whole
    // image. It covers three quarters of the area and therefore sorts first. The bright box
    // follows from the pixels: 1000 / 4000 and 750 / 3000 are both 0.25, and 3000 / 4000 and 2250
    // / 3000 are both 0.75.
    EXPECT_EQ((*found)[0].bbox, (std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f})) << "the dark surround first";
    EXPECT_EQ((*found)[1].bbox, (std::array<float, 4>{0.25f, 0.25f, 0.75f, 0.75f})) << "then the bright centre";
}
