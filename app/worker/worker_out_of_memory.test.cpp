// Running out of memory at any allocation fails the work at hand alone: the encoders and decoders answer "out of
// memory" as a value and the decoders free what their libraries built; every worker request answers "out of
// memory" in its own event's form, leaves the open image as it was, and the worker serves the next request. Each
// allocation is made to fail in turn (tests/support/failing_allocations.h), so no site is left to chance.
#include "app/worker/events.h"
#include "app/worker/image_io.h"
#include "app/worker/masks.h"
#include "app/worker/recording_app.h"
#include "app/worker/worker.h"
#include "tests/support/failing_allocations.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <malloc.h>  // mallinfo2

#include <algorithm>   // std::ranges::find, std::ranges::count_if
#include <array>       // std::array
#include <cstdio>      // std::printf
#include <cstdlib>     // std::getenv
#include <fstream>     // std::ifstream
#include <functional>  // std::function
#include <iterator>    // std::istreambuf_iterator
#include <map>         // std::map
#include <new>         // std::bad_alloc
#include <optional>    // std::optional
#include <string>      // std::string
#include <thread>      // std::thread

namespace {

namespace fs = std::filesystem;
using app::worker::Request;
using json = nlohmann::json;

const fs::path fixtures = ZORVIK_WORKER_FIXTURES;

std::vector<std::uint8_t> read_bytes(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A picture with a gradient in each channel, so that every encoder has work and every row differs.
engine::rgb_image gradient(std::uint32_t width, std::uint32_t height) {
    engine::rgb_image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::size_t i = 0; i < image.bytes.size(); i += 3) {
        const std::size_t x = i / 3 % width;
        const std::size_t y = i / 3 / width;
        image.bytes[i]      = static_cast<std::uint8_t>(x * 255 / width);
        image.bytes[i + 1]  = static_cast<std::uint8_t>(y * 255 / height);
        image.bytes[i + 2]  = static_cast<std::uint8_t>((x + y) % 256);
    }
    return image;
}

// Calls `attempt` with the 1st, 2nd, ... allocation of at least `min_bytes` failing, until an attempt makes fewer
// allocations than that; `check` sees the outcome of each attempt once no allocation fails any more. A
// std::bad_alloc that leaves the attempt is a failure of the test.
template <class Outcome>
void fail_each_allocation(std::size_t min_bytes, const std::function<Outcome()> & attempt,
                          const std::function<void(std::size_t n, const Outcome &)> & check) {
    for (std::size_t n = 1;; ++n) {
        std::optional<Outcome> outcome;
        bool                   happened = false;
        {
            const test_support::failing_allocation fail(n, min_bytes);
            try {
                outcome.emplace(attempt());
            } catch (const std::bad_alloc &) {
            }
            happened = fail.happened();
        }
        if (outcome) {
            check(n, *outcome);
        } else {
            ADD_FAILURE() << "allocation " << n << ": std::bad_alloc escaped";
        }
        if (!happened) {
            return;
        }
    }
}

using encoded = std::expected<std::vector<std::uint8_t>, std::string>;

TEST(OutOfMemory, EncodersAnswerOutOfMemoryWhicheverAllocationFails) {
    const engine::rgb_image         small   = gradient(300, 200);
    const engine::rgb_image         large   = gradient(1200, 900);  // a megapixel: pieces and bands on several threads
    const std::vector<std::uint8_t> profile = read_bytes(fixtures / "p3.icc");
    const std::vector<float>        mask(engine::mask_len, 0.75f);
    ASSERT_FALSE(profile.empty());
    const auto view_of = [](const engine::rgb_image & image) { return app::worker::pixel_view_of(image); };
    // The size of this view does not match its bytes: its error text is made, and may find no memory either.
    const app::worker::pixel_view wrong{small.bytes, 301, 200, 3};
    struct row {
        const char *             what;
        std::function<encoded()> encode;
    };
    const row rows[] = {
        {"PNG with a profile", [&] { return app::worker::encode_png(view_of(small), {}, profile); }},
        {"PNG over threads", [&] { return app::worker::encode_png(view_of(large)); }},
        {"PNG of a wrong view", [&] { return app::worker::encode_png(wrong); }},
        {"JPEG with a profile", [&] { return app::worker::encode_jpeg(view_of(small), 75, profile); }},
        {"JPEG in bands", [&] { return app::worker::encode_jpeg(view_of(large)); }},
        {"JPEG of a wrong view", [&] { return app::worker::encode_jpeg(wrong); }},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const encoded whole = r.encode();
        fail_each_allocation<encoded>(1, r.encode, [&](std::size_t n, const encoded & got) {
            if (got) {
                EXPECT_EQ(*got, *whole) << "allocation " << n;  // a thread that could not start changes nothing
            } else if (whole) {
                EXPECT_EQ(got.error(), "out of memory") << "allocation " << n;
            } else {
                EXPECT_TRUE(got.error() == whole.error() || got.error() == "out of memory") << got.error();
            }
        });
    }
    SCOPED_TRACE("the display mask of a selection");
    using text         = std::expected<std::string, std::string>;
    const text display = app::worker::mask_to_png_base64(mask);
    fail_each_allocation<text>(
        1, [&] { return app::worker::mask_to_png_base64(mask); },
        [&](std::size_t n, const text & got) {
            EXPECT_EQ(got, got ? display : std::unexpected(std::string("out of memory"))) << "allocation " << n;
        });
}

// Bytes malloc has handed out and not had back, its mapped blocks included (with its per-thread cache off).
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(OutOfMemory, DecodersAnswerOutOfMemoryAndFreeWhatTheyBuiltWhicheverAllocationFails) {
    // malloc's per-thread cache keeps freed blocks that mallinfo2 still counts as in use.
    const char * tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables == nullptr ||
        std::string_view(tunables).find("glibc.malloc.tcache_count=0") == std::string_view::npos) {
        GTEST_SKIP() << "run with GLIBC_TUNABLES=glibc.malloc.tcache_count=0 (ctest sets it)";
    }
    // Profiles, EXIF turns (a JPEG's on a helper thread) and each library; BMP, GIF, WebP (an animation too) and TIFF.
    for (const char * name : {"p3.png", "exif6.png", "p3.jpg", "exif6.jpg", "cmyk.jpg", "rgb.bmp", "palette.gif",
                              "exif5.webp", "p3.webp", "animated.webp", "p3.tif", "orientation6.tif"}) {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> bytes  = read_bytes(fixtures / name);
        const auto                      format = app::worker::format_from_extension(name);
        ASSERT_TRUE(format.has_value());
        using decoded      = std::expected<engine::rgb_image, std::string>;
        const auto  decode = [&] { return app::worker::decode_image(bytes, *format); };
        std::size_t before = 0;
        (void)decode();  // whatever a first decode leaves for good (a thread's own memory) is left before counting
        fail_each_allocation<std::size_t>(
            1,
            [&] {
                before = heap_in_use();
                {
                    const decoded got = decode();
                    EXPECT_TRUE(got || got.error() == "out of memory") << got.error();
                }
                return heap_in_use();
            },
            [&](std::size_t n, const std::size_t & after) {
                EXPECT_EQ(after, before) << "allocation " << n << ": bytes left in use";
            });
    }
}

// ---- the worker ------------------------------------------------------------------------------------------------

// Only the buffers of a picture's size fail: the photo of this test is 512 x 384 (576 KiB as RGB), and every smaller
// allocation (events, texts, the networks' own) is served, so each request is tried at each of its large buffers.
// The test's own thread, which waits for the answers, is never counted.
constexpr std::size_t large_allocation = 64 * 1024;

class WorkerOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        const char * models = std::getenv("ZORVIK_TEST_MODELS_DIR");
        if (models == nullptr) {
            GTEST_SKIP() << "ZORVIK_TEST_MODELS_DIR is not set (ctest sets it)";
        }
        dir_ = folder_.path();
        ASSERT_TRUE(app::worker::write_image_file(dir_ / "photo.png", app::worker::pixel_view_of(gradient(512, 384))));
        ASSERT_TRUE(app::worker::write_image_file(dir_ / "photo.jpg", app::worker::pixel_view_of(gradient(384, 512))));
        handle_       = std::make_shared<app::worker::testing::recording_app>(dir_ / "cache");
        auto [tx, rx] = app::worker::make_request_channel();
        tx_           = std::move(tx);
        thread_       = std::thread(app::worker::run_worker_thread, handle_,
                                    app::worker::EngineConfig{fs::path(models) / "tiny", false, engine::Device::Cpu},
                                    std::move(rx), app::worker::make_shared_status());
    }

    void TearDown() override {
        tx_ = app::worker::request_sender{};
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // An answer: the event that ended it, its payload, and the events before it (statuses, a batch's progress).
    struct answer {
        std::string       event;
        json              payload;
        std::vector<json> passed;
    };

    // The events that may end the answer to a request: its kind's own, and for an open the failure's own.
    static std::vector<std::string_view> endings_of(const Request::kind & kind) {
        using namespace app::worker;
        if (std::holds_alternative<Request::Open>(kind)) {
            return {event_opened, event_opened_error};
        }
        if (std::holds_alternative<Request::Point>(kind) || std::holds_alternative<Request::Text>(kind) ||
            std::holds_alternative<Request::Box>(kind)) {
            return {event_result};
        }
        if (std::holds_alternative<Request::Erase>(kind) || std::holds_alternative<Request::Undo>(kind)) {
            return {event_erased};
        }
        if (std::holds_alternative<Request::Batch>(kind)) {
            return {event_batch_done};
        }
        return {event_export};
    }

    // Sends the request and waits for the event that answers it. A worker that no longer takes requests fails the
    // test at once, with an answer of no event. Every answer that passes meanwhile is counted by its id, so that a
    // second answer to an earlier request shows once a later request has been answered.
    answer serve(Request::kind kind) {
        const std::uint64_t                 id      = next_id_++;
        const std::vector<std::string_view> endings = endings_of(kind);
        answer                              got{.event = "", .payload = json::object(), .passed = {}};
        if (!tx_.send(Request{std::move(kind), id})) {
            ADD_FAILURE() << "the worker is not running";
            return got;
        }
        for (;;) {
            const auto events  = handle_->take(1);
            json       payload = json::parse(events[0].json);
            if (std::ranges::find(answer_events, events[0].name) != answer_events.end() && payload.contains("id")) {
                ++answers_[payload["id"].get<std::uint64_t>()];
            }
            if (std::ranges::find(endings, events[0].name) != endings.end() && payload.contains("id") &&
                payload["id"] == id) {
                got.event   = events[0].name;
                got.payload = std::move(payload);
                return got;
            }
            got.passed.push_back(std::move(payload));
        }
    }

    // How many answers the request of this id has had so far.
    int answers_to(const json & id) const {
        const auto it = answers_.find(id.get<std::uint64_t>());
        return it == answers_.end() ? 0 : it->second;
    }

    // A request served with the n-th counted allocation failing, armed until the worker has ended the request and
    // not only until its answer: whatever the worker does after the answer (the status, the session's last step) is
    // tried too. A fence request, sent once the answer is in, marks the end: the worker takes it only after the
    // request, and it changes nothing (an export of an instance no photo has), so a failure that falls in it leaves
    // the request served in full.
    struct failed_request {
        answer got;
        bool   happened = false;  // the n-th allocation came, in the request or in the fence
        bool   in_fence = false;  // the fence answered "out of memory": n is past the request's allocations
    };

    // Files that earlier rounds wrote under names of their own choosing (a batch's results, a save under a new name,
    // a cut-out) would move this round's to the next free number, each round with more names to pass: its
    // allocations would grow with every round, and the sweep would never reach the request's end.
    void remove_earlier_results() {
        const auto made_up = [](const fs::path & file) {
            const std::string name = file.filename().string();
            return name.starts_with("new") || name.starts_with("cut") || file.parent_path().filename() == "batch";
        };
        for (const fs::path & folder : {dir_, dir_ / "batch"}) {
            std::error_code ignored;
            for (const auto & entry : fs::directory_iterator(folder, ignored)) {
                if (entry.is_regular_file() && made_up(entry.path())) {
                    fs::remove(entry.path(), ignored);
                }
            }
        }
    }

    failed_request serve_failing(Request::kind kind, std::size_t n, std::size_t min_bytes,
                                 test_support::not_counted left_out) {
        remove_earlier_results();
        failed_request outcome;
        const answer   fence = [&] {
            const test_support::failing_allocation fail(n, min_bytes, left_out);
            outcome.got      = serve(std::move(kind));
            answer ended     = serve(Request::Export{{999}, (dir_ / "fence.png").string(), false, false});
            outcome.happened = fail.happened();
            return ended;
        }();
        EXPECT_EQ(fence.payload["ok"], false) << fence.payload.dump();
        outcome.in_fence = fence.payload.value("error", "") == "out of memory";
        return outcome;
    }

    // The open image, as a save writes it.
    std::vector<std::uint8_t> current_image() {
        const fs::path path  = dir_ / "current.png";
        const answer   saved = serve(Request::Save{path});
        EXPECT_EQ(saved.payload["ok"], true) << saved.payload.dump();
        auto image = app::worker::read_image_file(path);
        return image ? image->bytes : std::vector<std::uint8_t>{};
    }

    test_support::temp_folder                            folder_;
    fs::path                                             dir_;
    std::shared_ptr<app::worker::testing::recording_app> handle_;
    app::worker::request_sender                          tx_;
    std::thread                                          thread_;
    std::uint64_t                                        next_id_ = 1;
    std::map<std::uint64_t, int>                         answers_;

    // The events that answer a request (not the status, not a batch's progress).
    static constexpr std::array<std::string_view, 6> answer_events{app::worker::event_opened,
                                                                   app::worker::event_opened_error,
                                                                   app::worker::event_result,
                                                                   app::worker::event_erased,
                                                                   app::worker::event_export,
                                                                   app::worker::event_batch_done};
};

// The error text of a failed answer, empty for a success: opened-error's message, a failed done event's error or
// the error of a batch's photo, or the error of an answer with ok false.
std::string error_of(const std::string & event, const json & payload, const std::vector<json> & passed) {
    if (event == app::worker::event_opened_error) {
        return payload.value("message", "no message");
    }
    if (event == app::worker::event_batch_done && payload.value("ok", false)) {
        for (const json & progress : passed) {
            if (progress.contains("error") && progress["error"].is_string()) {
                return progress["error"];
            }
        }
        return "";
    }
    if (event == app::worker::event_opened || payload.value("ok", false)) {
        return "";
    }
    return payload.contains("error") && payload["error"].is_string() ? payload["error"].get<std::string>()
                                                                     : "no error text";
}

TEST_F(WorkerOutOfMemory, EveryRequestAnswersOutOfMemoryInItsOwnFormAndTheWorkerGoesOn) {
    ASSERT_EQ(serve(Request::Open{dir_ / "photo.png"}).payload["width"], 512);
    // Two photos: one that runs out of memory fails alone, and the batch goes on with the other.
    const auto batch = [this] {
        return Request::Batch{{dir_ / "photo.jpg", dir_ / "photo.png"},
                              "person",
                              dir_ / "batch",
                              std::make_shared<std::atomic_bool>(false)};
    };
    // A box at a new place on each call, so that each erase changes the picture: a request that leaves the wrong
    // picture current shows.
    std::size_t boxes  = 0;
    const auto  select = [&boxes]() -> Request::kind {
        ++boxes;
        return Request::Box{std::nullopt, 0.1f + 0.08f * static_cast<float>(boxes % 10), 0.5f, 0.06f, 0.3f};
    };
    using requests      = std::vector<Request::kind>;
    const auto nothing  = [] { return requests{}; };
    const auto selected = [&] { return requests{select()}; };
    const auto erased   = [&] { return requests{select(), Request::Erase{{0}}}; };
    struct row {
        const char *                   what;
        std::function<requests()>      before;  // served first, with every allocation served
        std::function<Request::kind()> request;
    };
    const row rows[] = {
        {"open", nothing, [&] { return Request::Open{dir_ / "photo.jpg"}; }},
        {"text", nothing, [] { return Request::Text{"person"}; }},
        {"box", nothing, [] { return Request::Box{"thing", 0.5f, 0.5f, 0.5f, 0.5f}; }},
        {"point", nothing, [] { return Request::Point{0.3f, 0.3f}; }},
        // The engine's first erases make its buffers; later ones reuse them, so their later buffers are tried too.
        {"erase", selected, [] { return Request::Erase{{0}}; }},
        {"erase again", [&] { return requests{select(), Request::Erase{{0}}, select()}; },
         [] { return Request::Erase{{0}}; }},
        {"undo", erased, [] { return Request::Undo{}; }},
        {"save as PNG", nothing, [&] { return Request::Save{dir_ / "saved.png"}; }},
        {"save as JPEG", nothing, [&] { return Request::Save{dir_ / "saved.jpg"}; }},
        {"save under a new name", nothing, [&] { return Request::Save{dir_ / "new.png", true}; }},
        {"cut-out", selected, [&] { return Request::Export{{0}, (dir_ / "cut.png").string(), true, false}; }},
        {"copy", selected, [] { return Request::Copy{{0}}; }},
        {"batch", nothing, batch},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        for (std::size_t n = 1;; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            for (const Request::kind & kind : r.before()) {
                EXPECT_EQ(serve(kind).payload["ok"], true);
            }
            const std::vector<std::uint8_t> image_before = current_image();
            const test_support::not_counted left_out{.arming_thread = true, .library = "", .only_thread = ""};
            const failed_request            failed = serve_failing(r.request(), n, large_allocation, left_out);
            const answer &                  got    = failed.got;
            const std::string               error  = error_of(got.event, got.payload, got.passed);
            if (!failed.happened || failed.in_fence) {
                EXPECT_EQ(error, "") << "nothing failed, yet: " << got.payload.dump();
                EXPECT_EQ(answers_to(got.payload["id"]), 1) << got.payload.dump();
                break;
            }
            if (!error.empty()) {
                EXPECT_NE(error.find("out of memory"), std::string::npos) << error;
                EXPECT_EQ(current_image(), image_before) << "a failed request changed the open image";
            }
            if (got.event == app::worker::event_batch_done) {
                EXPECT_EQ(got.payload["ok"], true) << got.payload.dump();
                EXPECT_EQ(std::ranges::count_if(got.passed, [](const json & e) { return e.contains("path"); }), 2)
                    << "a progress event per photo";
            }
            // Whether it failed or not, the worker serves the next request with a whole session, and the request
            // had one answer.
            EXPECT_EQ(serve(Request::Box{std::nullopt, 0.5f, 0.5f, 0.2f, 0.2f}).payload["ok"], true);
            EXPECT_EQ(answers_to(got.payload["id"]), 1) << got.payload.dump();
        }
    }
}


// What a request leaves behind, as the requests after it see it (a worker that serves them goes on): the open image as
// a save writes it, the selection as the cut-out of its first instance that a copy puts on the clipboard, and the
// history as the images that undo gives back, newest first (taking it empties the history).
struct session_state {
    std::optional<std::vector<std::uint8_t>> image;   // none: the save failed
    std::optional<std::vector<std::uint8_t>> cutout;  // none: no first instance
    std::vector<std::vector<std::uint8_t>>   history;
    std::string                              undo_ended;  // the error of the undo that ended the history

    bool operator==(const session_state &) const = default;
};

std::string describe_difference(const session_state & got, const session_state & want) {
    std::string text;
    if (!got.image) {
        text += "no image to save; ";
    } else if (got.image != want.image) {
        text += "another image is open; ";
    }
    if (got.cutout != want.cutout) {
        text += "the selection changed; ";
    }
    if (got.history != want.history || got.undo_ended != want.undo_ended) {
        text +=
            "the history changed (" + std::to_string(got.history.size()) + " steps, then \"" + got.undo_ended + "\"); ";
    }
    return text;
}

// Each request is answered once, and what it leaves is what its answer tells: a failure leaves the photo, its
// selection and its history as they were, a success what a served request leaves. A selection that fails keeps the
// one the page shows, so the next erase acts on the objects the page shows. The allocations the worker makes after
// the answer count too: one that fails there must not bring a second answer.
TEST_F(WorkerOutOfMemory, OpenUndoEraseAndSelectionsAnswerOnceAndLeaveWhatTheyTellWhicheverAllocationFails) {
    // Small photos, so that every allocation of a request can be tried in turn.
    ASSERT_TRUE(app::worker::write_image_file(dir_ / "small.png", app::worker::pixel_view_of(gradient(96, 64))));
    ASSERT_TRUE(app::worker::write_image_file(dir_ / "other.jpg", app::worker::pixel_view_of(gradient(64, 96))));
    const auto failure_of = [](const answer & got) { return error_of(got.event, got.payload, got.passed); };
    const auto state      = [this] {
        session_state got;
        if (const fs::path path = dir_ / "current.png"; serve(Request::Save{path}).payload["ok"] == true) {
            auto image = app::worker::read_image_file(path);
            got.image  = image ? image->bytes : std::vector<std::uint8_t>{};
        }
        if (serve(Request::Copy{{0}}).payload["ok"] == true) {
            got.cutout = handle_->clipboard().back().rgba;
        }
        for (;;) {
            const answer undone = serve(Request::Undo{});
            if (undone.payload["ok"] != true) {
                got.undo_ended = undone.payload.value("error", "no error text");
                return got;
            }
            got.history.push_back(serve(Request::Save{dir_ / "current.png"}).payload["ok"] == true
                                           ? app::worker::read_image_file(dir_ / "current.png")->bytes
                                           : std::vector<std::uint8_t>{});
        }
    };
    // Boxes at two places, so that each erase changes the picture and the selection differs from the last one.
    using requests                 = std::vector<Request::kind>;
    const Request::kind left       = Request::Box{std::nullopt, 0.3f, 0.5f, 0.4f, 0.4f};
    const Request::kind right      = Request::Box{std::nullopt, 0.7f, 0.5f, 0.4f, 0.4f};
    const auto          open_small = [&] { return requests{Request::Open{dir_ / "small.png"}, left}; };
    const auto erased = [&] { return requests{Request::Open{dir_ / "small.png"}, left, Request::Erase{{0}}, right}; };
    const auto erased_twice = [&] {
        return requests{Request::Open{dir_ / "small.png"}, left, Request::Erase{{0}}, right, Request::Erase{{0}}, left};
    };
    struct row {
        const char *              what;
        std::function<requests()> before;
        Request::kind             request;
    };
    const row rows[] = {
        {"open", erased, Request::Open{dir_ / "other.jpg"}},
        {"undo", erased_twice, Request::Undo{}},
        {"erase", open_small, Request::Erase{{0}}},
        {"box selection", open_small, right},
        {"text selection", open_small, Request::Text{"person"}},
        // Changes nothing of the open photo; answered once all the same.
        {"batch", open_small,
         Request::Batch{{dir_ / "other.jpg"}, "person", dir_ / "batch", std::make_shared<std::atomic_bool>(false)}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // The state after the setup, and after the request served in full.
        for (const Request::kind & kind : r.before()) {
            ASSERT_EQ(failure_of(serve(kind)), "");
        }
        const session_state before = state();
        ASSERT_TRUE(before.image && before.cutout);
        for (const Request::kind & kind : r.before()) {
            ASSERT_EQ(failure_of(serve(kind)), "");
        }
        const answer whole = serve(r.request);
        ASSERT_EQ(failure_of(whole), "");
        const session_state served = state();
        if (!std::holds_alternative<Request::Batch>(r.request)) {
            ASSERT_NE(served, before) << "the request changes nothing to see";
        }
        std::size_t points = 0;
        std::size_t faults = 0;
        for (std::size_t n = 1;; ++n) {
            for (const Request::kind & kind : r.before()) {
                ASSERT_EQ(failure_of(serve(kind)), "") << "allocation " << n;
            }
            const failed_request failed =
                serve_failing(r.request, n, 1, {.arming_thread = true, .library = "libonnxruntime", .only_thread = ""});
            const answer &      got   = failed.got;
            const std::string   error = failure_of(got);
            const session_state after = state();  // served by later requests: a second answer has come by now
            std::string         fault;
            if (const int answers = answers_to(got.payload["id"]); answers != 1) {
                fault += "answered " + std::to_string(answers) + " times; ";
            }
            if (!error.empty()) {
                if (error.find("out of memory") == std::string::npos) {
                    fault += "answered \"" + error + "\"; ";
                }
                if (after != before) {
                    fault += describe_difference(after, before);
                }
            } else if (after != served) {
                fault += "answered success, but " + describe_difference(after, served);
            }
            EXPECT_EQ(fault, "") << "allocation " << n << ": " << got.payload.dump();
            if (!failed.happened || failed.in_fence) {
                EXPECT_EQ(error, "") << "nothing failed, yet: " << got.payload.dump();
                break;
            }
            ++points;
            faults += fault.empty() ? 0 : 1;
        }
        std::printf("%s: %zu allocations failed in turn, %zu left a wrong state\n", r.what, points, faults);
    }
}

}  // namespace
