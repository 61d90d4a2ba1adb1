// A request that does not fit in the memory left (a save, a cut-out, an erase, an open) fails alone: the worker
// answers "out of memory" and serves the next request; the first erase, which makes the inpainter's session, is
// answered under a cap with no room for a thread; a JPEG decode that runs out of memory frees libjpeg's
// buffers. The work runs in a child process whose address space is capped (RLIMIT_AS), so that a crash on the way
// (an abort, a fault in free(), the worker thread's end) shows as the child's death or a missing answer, and the
// test process itself is never short of memory.
#include "app/worker/image_io.h"
#include "app/worker/recording_app.h"
#include "app/worker/worker.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>   // std::min
#include <chrono>      // std::chrono::seconds
#include <cstdio>      // std::fprintf
#include <cstring>     // std::memcpy
#include <cstdlib>     // std::getenv
#include <expected>    // std::expected
#include <fstream>     // std::ifstream
#include <functional>  // std::function
#include <memory>      // std::shared_ptr
#include <random>      // std::mt19937
#include <string>      // std::string
#include <thread>      // std::thread

#include <jpeglib.h>       // a progressive JPEG
#include <malloc.h>        // mallopt, M_MMAP_THRESHOLD
#include <sys/resource.h>  // setrlimit, RLIMIT_AS
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // fork, _exit

namespace {

namespace fs = std::filesystem;
using app::worker::Request;
using json = nlohmann::json;

// Where the address space is reserved far beyond what is used, a cap on it says nothing about memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool address_space_is_memory = false;
#else
constexpr bool address_space_is_memory = true;
#endif

// The process's address space now, in bytes (VmSize of /proc/self/status).
std::uint64_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    std::string   line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) {
            return std::stoull(line.substr(7)) * 1024;
        }
    }
    return 0;
}

// The child's checks: each failed one is a line on stderr (which the test's output shows) and a non-zero exit.
struct child_checks {
    int failed = 0;

    void expect(bool ok, const std::string & what) {
        if (!ok) {
            std::fprintf(stderr, "child: %s\n", what.c_str());
            ++failed;
        }
    }
};

// How long the child waits for one answer: far beyond what any of its requests takes on a busy machine (a second or
// two), far below ctest's limit. A worker that waits on a thread that never started answers nothing: the child then
// ends at once (its worker thread cannot be joined), and the test fails in minutes saying which answer is missing.
constexpr std::chrono::seconds answer_limit{180};

// The next `n` events, or the child's end when they do not come.
std::vector<test_support::recorded_event> take_or_end(app::worker::testing::recording_app & handle, std::size_t n,
                                                      const char * what) {
    auto events = handle.take_within(n, answer_limit);
    if (events.size() < n) {
        std::fprintf(stderr, "child: no answer to %s within %lld s (%zu of %zu events)\n", what,
                     static_cast<long long>(answer_limit.count()), events.size(), n);
        ::_exit(3);
    }
    return events;
}

// A worker of the child's own, on the CPU, loaded: requests go in by send() and answers come out by answer().
// Its end closes the request channel and joins the worker thread.
class child_worker {
public:
    child_worker(const fs::path & dir, const fs::path & models)
        : handle_(std::make_shared<app::worker::testing::recording_app>(dir / "cache")) {
        auto [tx, rx] = app::worker::make_request_channel();
        tx_           = std::move(tx);
        thread_       = std::thread(app::worker::run_worker_thread, handle_,
                                    app::worker::EngineConfig{models, false, engine::Device::Cpu}, std::move(rx),
                                    app::worker::make_shared_status());
        take_or_end(*handle_, 2, "the engine's load");  // loading, ready
    }

    child_worker(const child_worker &)             = delete;
    child_worker & operator=(const child_worker &) = delete;

    ~child_worker() {
        tx_ = app::worker::request_sender{};
        thread_.join();
    }

    void send(std::uint64_t id, auto kind) { (void)tx_.send(Request{std::move(kind), id}); }

    // The worker's answer to the next request, which sends `n` events: the one that is not a status.
    json answer(std::size_t n, const char * what = "a request") {
        for (const auto & event : take_or_end(*handle_, n, what)) {
            if (event.name != "zorvik:status") {
                return json::parse(event.json);
            }
        }
        return json{{"error", "no answer"}};
    }

    // Opens `photo` as request 1 (it must be `width` wide) and selects a box on it as request 2: where both cases
    // start from before they cap the address space.
    void open_and_select(const fs::path & photo, std::uint32_t width, child_checks & check) {
        send(1, Request::Open{photo});
        check.expect(answer(3)["width"] == width, "the photo opens");
        send(2, Request::Box{std::nullopt, 0.25f, 0.25f, 0.5f, 0.5f});
        check.expect(answer(3)["ok"] == true, "the box selects");
    }

private:
    std::shared_ptr<app::worker::testing::recording_app> handle_;
    app::worker::request_sender                          tx_;
    std::thread                                          thread_;
};

// One arena, and every buffer over 256 KiB mapped afresh. Otherwise glibc serves large buffers from address space it
// already holds (the 64 MiB it reserves for each thread's arena, and freed buffers kept once it has raised its
// threshold), which the cap does not see: whether a request fits would depend on what ran before.
void map_every_large_buffer() {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

// Caps the address space at its present size and `room` more.
bool cap_address_space(std::uint64_t room) {
    rlimit capped{};
    ::getrlimit(RLIMIT_AS, &capped);
    capped.rlim_cur = address_space_bytes() + room;
    return ::setrlimit(RLIMIT_AS, &capped) == 0;
}

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// The tiny models for the cases that run the engine, or why they cannot run here.
std::expected<fs::path, std::string> tiny_models() {
    const char * models = std::getenv("ZORVIK_TEST_MODELS_DIR");
    if (models == nullptr) {
        return std::unexpected("ZORVIK_TEST_MODELS_DIR is not set (ctest sets it)");
    }
    if (!address_space_is_memory) {
        return std::unexpected("a sanitizer reserves address space far beyond the memory it uses");
    }
    return fs::path(models) / "tiny";
}

// Runs in the forked child; answers its exit code.
int serve_under_a_memory_cap(const fs::path & dir, const fs::path & models) {
    child_checks check;
    map_every_large_buffer();

    // A 6000 x 4000 photo of noise: its JPEG is some 30 MB, well over the room left under the cap.
    constexpr std::uint32_t   width = 6000, height = 4000;
    std::vector<std::uint8_t> noise(std::size_t{width} * height * 3);
    std::mt19937              random(20);
    for (std::size_t i = 0; i < noise.size(); i += 4) {
        const std::uint32_t v = random();
        std::memcpy(&noise[i], &v, std::min<std::size_t>(4, noise.size() - i));
    }
    check.expect(app::worker::write_image_file(dir / "photo.jpg", {noise, width, height, 3}).has_value(),
                 "photo written");
    noise = {};

    child_worker worker(dir, models);
    worker.open_and_select(dir / "photo.jpg", width, check);

    // Room for the requests' small buffers, not for a copy of the picture or its file.
    rlimit before{};
    ::getrlimit(RLIMIT_AS, &before);
    check.expect(cap_address_space(16 * MiB), "the cap is set");
    const Request::Export cut_out{{0}, (dir / "cut.png").string(), /*crop=*/false, /*separate=*/false};
    worker.send(3, Request::Save{dir / "saved.jpg"});
    worker.send(4, Request::Save{dir / "saved.png"});
    worker.send(5, cut_out);
    for (const char * what : {"JPEG save", "PNG save"}) {
        const std::string error = worker.answer(1)["error"].dump();
        check.expect(error.find("out of memory") != std::string::npos, std::string(what) + " answered " + error);
    }
    check.expect(worker.answer(1)["error"] == "out of memory", "the cut-out answered out of memory");
    check.expect(!fs::exists(dir / "saved.jpg") && !fs::exists(dir / "saved.png"), "no file after a failed save");
    // The file of the photo alone (30 MB) does not fit.
    worker.send(6, Request::Open{dir / "photo.jpg"});
    const json reopened = worker.answer(3);
    check.expect(reopened["message"] == "could not open image: out of memory", "the open answered " + reopened.dump());

    // Room for the erase mask (24 MB), not for the engine's buffers or the erased picture.
    check.expect(::setrlimit(RLIMIT_AS, &before) == 0 && cap_address_space(40 * MiB), "the cap is set anew");
    worker.send(7, Request::Erase{{0}});
    const json erased = worker.answer(3, "the erase under the cap");
    check.expect(erased["error"] == "out of memory", "the erase answered " + erased.dump());
    worker.send(8, Request::Box{std::nullopt, 0.25f, 0.25f, 0.5f, 0.5f});
    check.expect(worker.answer(3)["ok"] == true, "the box selects after the failed erase");

    // With the memory back, the same requests succeed.
    check.expect(::setrlimit(RLIMIT_AS, &before) == 0, "the cap is lifted");
    worker.send(9, Request::Save{dir / "saved.jpg"});
    check.expect(worker.answer(1)["ok"] == true, "the JPEG save succeeds");
    worker.send(10, cut_out);
    check.expect(worker.answer(1)["ok"] == true, "the cut-out succeeds");
    const auto saved = app::worker::read_image_file(dir / "saved.jpg");
    check.expect(saved && saved->width == width && saved->height == height, "the saved JPEG reads back whole");
    worker.send(11, Request::Erase{{0}});
    check.expect(worker.answer(3, "the erase without the cap")["ok"] == true, "the erase succeeds");
    return check.failed == 0 ? 0 : 1;
}

// Runs `body` in a forked child and checks that it ended with exit code 0. Forked before this process starts any
// thread: the child's single thread holds no lock of another.
void run_in_child(const std::function<int()> & body) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's lines above";
}

TEST(WorkerMemoryLimit, RequestsThatDoNotFitAnswerOutOfMemoryAndTheWorkerGoesOn) {
    const auto models = tiny_models();
    if (!models) {
        GTEST_SKIP() << models.error();
    }
    const test_support::temp_folder folder;
    run_in_child([&] { return serve_under_a_memory_cap(folder.path(), *models); });
}

// Runs in the forked child: the first erase of a fresh worker (the one that makes the inpainter's session) under a
// cap of its address space and `room` more is answered, whatever the answer; once the cap is lifted, the next erase
// succeeds. A session that started threads of its own could find no room for one and wait for ever.
int first_erase_under_a_cap(const fs::path & dir, const fs::path & models, std::uint64_t room) {
    child_checks check;
    map_every_large_buffer();
    constexpr std::uint32_t side = 64;
    check.expect(app::worker::write_image_file(dir / "small.png",
                                               {std::vector<std::uint8_t>(side * side * 3, 140), side, side, 3})
                     .has_value(),
                 "photo written");
    child_worker worker(dir, models);
    worker.open_and_select(dir / "small.png", side, check);

    rlimit before{};
    ::getrlimit(RLIMIT_AS, &before);
    check.expect(cap_address_space(room), "the cap is set");
    worker.send(3, Request::Erase{{0}});
    const json capped = worker.answer(3, "the first erase under the cap");
    check.expect(capped["id"] == 3 && (capped["ok"] == true || capped["error"] == "out of memory"),
                 "the capped erase answered " + capped.dump());
    check.expect(::setrlimit(RLIMIT_AS, &before) == 0, "the cap is lifted");
    worker.send(4, Request::Box{std::nullopt, 0.25f, 0.25f, 0.5f, 0.5f});  // a successful erase ends the selection
    check.expect(worker.answer(3)["ok"] == true, "the box selects again");
    worker.send(5, Request::Erase{{0}});
    const json erased = worker.answer(3, "the erase without the cap");
    check.expect(erased["ok"] == true, "the erase without the cap answered " + erased.dump());
    return check.failed == 0 ? 0 : 1;
}

TEST(WorkerMemoryLimit, TheFirstEraseUnderATightCapIsAnsweredAndTheNextSucceeds) {
    const auto models = tiny_models();
    if (!models) {
        GTEST_SKIP() << models.error();
    }
    for (const std::uint64_t room : {8 * MiB, 16 * MiB, 24 * MiB}) {
        SCOPED_TRACE("room " + std::to_string(room / MiB) + " MiB");
        const test_support::temp_folder folder;
        run_in_child([&] { return first_erase_under_a_cap(folder.path(), *models, room); });
    }
}

// A progressive JPEG of width x height, all components at full resolution: libjpeg holds the coefficients of the
// whole picture while it decodes (two bytes a sample, twice the decoded picture).
std::vector<std::uint8_t> progressive_jpeg(std::uint32_t width, std::uint32_t height) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr       errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char * data = nullptr;
    unsigned long   size = 0;
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width      = width;
    cinfo.image_height     = height;
    cinfo.input_components = 3;
    cinfo.in_color_space   = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(std::size_t{width} * 3);
    while (cinfo.next_scanline < height) {
        for (std::uint32_t x = 0; x < width; ++x) {
            row[3 * x]     = static_cast<std::uint8_t>(x);
            row[3 * x + 1] = static_cast<std::uint8_t>(cinfo.next_scanline);
            row[3 * x + 2] = static_cast<std::uint8_t>(x ^ cinfo.next_scanline);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> file(data, data + size);
    std::free(data);
    return file;
}

// Runs in the forked child: a 12-megapixel progressive JPEG decoded under caps that fail in libjpeg (its
// coefficients, 69 MiB) and in the picture (34 MiB) after libjpeg has made its buffers; then under a cap that fits
// both, which succeeds only if the failed decodes gave libjpeg's buffers back.
int decode_under_a_memory_cap() {
    child_checks check;
    map_every_large_buffer();
    constexpr std::uint32_t         width = 4000, height = 3000;
    const std::vector<std::uint8_t> file = progressive_jpeg(width, height);
    rlimit                          before{};
    ::getrlimit(RLIMIT_AS, &before);
    const std::uint64_t base             = address_space_bytes();
    const auto          decode_with_room = [&](std::uint64_t room) {
        rlimit capped   = before;
        capped.rlim_cur = base + room;
        check.expect(::setrlimit(RLIMIT_AS, &capped) == 0, "the cap is set");
        auto decoded = app::worker::decode_image(file, app::worker::image_format::jpeg);
        check.expect(::setrlimit(RLIMIT_AS, &before) == 0, "the cap is lifted");
        return decoded;
    };
    const auto no_coefficients = decode_with_room(16 * MiB);
    check.expect(!no_coefficients && no_coefficients.error() == "out of memory",
                 "without room for libjpeg's buffers: " + (no_coefficients ? "decoded" : no_coefficients.error()));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto no_picture = decode_with_room(90 * MiB);
        check.expect(!no_picture && no_picture.error() == "out of memory",
                     "without room for the picture, attempt " + std::to_string(attempt) + ": " +
                         (no_picture ? "decoded" : no_picture.error()));
    }
    const auto whole = decode_with_room(120 * MiB);
    check.expect(whole && whole->width == width && whole->height == height,
                 "with room for both: " + (whole ? "decoded" : whole.error()));
    return check.failed == 0 ? 0 : 1;
}

TEST(WorkerMemoryLimit, AJpegDecodeThatRunsOutOfMemoryGivesLibjpegsBuffersBack) {
    if (!address_space_is_memory) {
        GTEST_SKIP() << "a sanitizer reserves address space far beyond the memory it uses";
    }
    run_in_child(decode_under_a_memory_cap);
}

}  // namespace
