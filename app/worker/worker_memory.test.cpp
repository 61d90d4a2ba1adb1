// Peak memory of a session that holds a 4000 x 3000 image and a full undo history: the worker keeps the image, its
// encoding and eight earlier images (8 x 36 MB), and each erase adds only its passing buffers on top.
#include "app/worker/image_io.h"
#include "app/worker/recording_app.h"
#include "tests/support/temp_folder.h"
#include "app/worker/worker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

// A field of /proc/self/status in MiB: VmHWM (peak resident set) or VmRSS (resident now).
double status_mib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string   line;
    while (std::getline(status, line)) {
        if (line.starts_with(key)) {
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
        }
    }
    return 0;
}

TEST(WorkerMemory, FullUndoHistoryOfA4000x3000Image) {
    namespace fs        = std::filesystem;
    const char * models = std::getenv("ZORVIK_TEST_MODELS_DIR");
    if (models == nullptr) {
        GTEST_SKIP() << "ZORVIK_TEST_MODELS_DIR is not set (ctest sets it)";
    }
    const test_support::temp_folder folder;
    const fs::path &                dir = folder.path();
    {
        engine::rgb_image photo{4000, 3000, std::vector<std::uint8_t>(std::size_t{4000} * 3000 * 3)};
        for (std::size_t i = 0; i < photo.bytes.size(); ++i) {
            photo.bytes[i] = static_cast<std::uint8_t>((i / 3 % 4000) * 255 / 3999);
        }
        ASSERT_TRUE(app::worker::write_image_file(dir / "photo.png", app::worker::pixel_view_of(photo)).has_value());
    }
    const double before = status_mib("VmHWM");

    auto handle = std::make_shared<app::worker::testing::recording_app>(dir / "cache");
    // Resident memory when each answer leaves the worker: after the open, and after each erase.
    std::vector<double> resident;
    handle->on_emit([&resident](std::string_view name) {
        if (name == "zorvik:opened" || name == "zorvik:erased") {
            resident.push_back(status_mib("VmRSS"));
        }
    });
    auto [tx, rx] = app::worker::make_request_channel();
    std::thread worker(app::worker::run_worker_thread, handle,
                       app::worker::EngineConfig{fs::path(models) / "tiny", false, engine::Device::Cpu}, std::move(rx),
                       app::worker::make_shared_status());
    ASSERT_TRUE(tx.send(app::worker::Request{app::worker::Request::Open{dir / "photo.png"}, 1}));
    std::uint64_t id = 2;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(tx.send(
            app::worker::Request{app::worker::Request::Point{0.05f + 0.1f * static_cast<float>(i), 0.5f}, id++}));
        ASSERT_TRUE(tx.send(app::worker::Request{app::worker::Request::Erase{{0}}, id++}));
    }
    const auto events = handle->take(2 + 3 + 9 * 6);
    tx                = app::worker::request_sender{};
    worker.join();
    ASSERT_EQ(events.size(), 2u + 3u + 9u * 6u);
    // The preview of the 4000 x 3000 picture is scaled to a longer side of 2400.
    const auto preview = app::worker::read_image_file(dir / "cache" / "view" / "1.jpg");
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->width, 2400u);
    EXPECT_EQ(preview->height, 1800u);
    const auto & last_erase = events[events.size() - 2];
    EXPECT_NE(last_erase.json.find("\"canUndo\":true"), std::string::npos) << last_erase.json;

    const double peak = status_mib("VmHWM");
    ASSERT_EQ(resident.size(), 10u);
    std::printf("peak resident memory %.0f MiB (%.0f MiB before the worker started); resident after the open and "
                "after each erase:",
                peak, before);
    for (const double r : resident) {
        std::printf(" %.0f", r);
    }
    std::printf(" MiB\n");
    // The first two erases also load the inpainter and grow ONNX Runtime's arena; from then on each erase adds one
    // 34 MiB image to the history, and the ninth drops the oldest, so memory stops growing.
    constexpr double image_mib = 4000.0 * 3000 * 3 / (1 << 20);
    EXPECT_LT(resident[8] - resident[2], 6 * image_mib + 32);
    EXPECT_LT(resident[9] - resident[8], 24);
    fs::remove_all(dir);
}

}  // namespace
