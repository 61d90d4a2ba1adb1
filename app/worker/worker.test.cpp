// The worker thread end to end: real files, the stand-in networks, and the events a front-end would see.
#include "app/worker/worker.h"

#include "app/worker/content_digest.h"
#include "app/worker/image_io.h"
#include "app/worker/recording_app.h"
#include "tests/support/temp_folder.h"
#include "engine/engine.h"
#include "support/fatal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

namespace fs = std::filesystem;
using app::worker::Request;
using json = nlohmann::json;

const fs::path fixtures = ZORVIK_WORKER_FIXTURES;

fs::path models(const char * variant) {
    const char * dir = std::getenv("ZORVIK_TEST_MODELS_DIR");
    return fs::path(dir != nullptr ? dir : "") / variant;
}

// One worker thread with a recording handle; the fixture's destructor closes the channel and joins the thread.
class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ZORVIK_TEST_MODELS_DIR") == nullptr) {
            GTEST_SKIP() << "ZORVIK_TEST_MODELS_DIR is not set (ctest sets it)";
        }
    }

    void start(const fs::path & model_dir, engine::Device device = engine::Device::Cpu) {
        dir_          = folder_.path();
        handle_       = std::make_shared<app::worker::testing::recording_app>(dir_ / "cache");
        status_       = app::worker::make_shared_status();
        auto [tx, rx] = app::worker::make_request_channel();
        tx_           = std::move(tx);
        thread_       = std::thread(app::worker::run_worker_thread, handle_,
                                    app::worker::EngineConfig{model_dir, false, device}, std::move(rx), status_);
    }

    void TearDown() override {
        tx_ = app::worker::request_sender{};
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    template <class Kind>
    void send(std::uint64_t id, Kind kind) {
        ASSERT_TRUE(tx_.send(Request{std::move(kind), id}));
    }

    void send(Request::Reload reload) { ASSERT_TRUE(tx_.send(Request{std::move(reload)})); }

    // The next n events as "name json" lines, for readable comparisons.
    std::vector<std::pair<std::string, json>> next(std::size_t n) {
        std::vector<std::pair<std::string, json>> out;
        for (auto & e : handle_->take(n)) {
            out.emplace_back(e.name, json::parse(e.json));
        }
        EXPECT_EQ(out.size(), n);
        return out;
    }

    // Names of the next n events, with statuses written as "status:<state>".
    std::vector<std::string> names(const std::vector<std::pair<std::string, json>> & events) {
        std::vector<std::string> out;
        for (const auto & [name, payload] : events) {
            out.push_back(name == "zorvik:status" ? "status:" + payload["state"].get<std::string>() : name);
        }
        return out;
    }

    // Starts on the tiny stand-ins and opens the scene; returns the opened payload.
    json open_scene(std::uint64_t id = 1) {
        send(id, Request::Open{fixtures / "scene.png"});
        const auto events = next(3);
        EXPECT_EQ(names(events), (std::vector<std::string>{"status:working", "zorvik:opened", "status:ready"}));
        return events[1].second;
    }

    void start_ready() {
        start(models("tiny"));
        const auto events = next(2);
        ASSERT_EQ(names(events), (std::vector<std::string>{"status:loading", "status:ready"}));
        ASSERT_EQ(events[1].second["device"], "Cpu");
    }

    test_support::temp_folder                            folder_;
    fs::path                                             dir_;
    std::shared_ptr<app::worker::testing::recording_app> handle_;
    app::worker::SharedStatus                            status_;
    app::worker::request_sender                          tx_;
    std::thread                                          thread_;
};

TEST_F(Worker, BothLoadsFailThenEveryRequestGetsTheEngineErrorUntilAReload) {
    const test_support::temp_folder no_models;
    const fs::path &                empty = no_models.path();
    start(empty, engine::Device::WebGpu);
    const std::string missing = "model file not found: " + (empty / "sam3_image_encoder.onnx").string();
    const std::string message = "GPU load failed (" + missing + "); CPU also failed: " + missing;
    auto              events  = next(2);
    EXPECT_EQ(events[0].second, json::parse(R"({"state":"loading","message":null,"device":null})"));
    EXPECT_EQ(events[1].second, (json{{"state", "error"}, {"message", message}, {"device", nullptr}}));

    send(1, Request::Open{fixtures / "scene.png"});
    send(2, Request::Point{0.5f, 0.5f});
    send(3, Request::Save{dir_ / "x.png"});
    send(4, Request::Undo{});
    send(5,
         Request::Batch{{fixtures / "scene.png"}, "person", std::nullopt, std::make_shared<std::atomic_bool>(false)});
    events                              = next(5);
    const std::vector<std::string> want = {"zorvik:opened-error", "zorvik:result", "zorvik:export", "zorvik:erased",
                                           "zorvik:batch-done"};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(events[i].first, want[i]);
        EXPECT_EQ(events[i].second, (json{{"error", "engine not loaded: " + message},
                                          {"id", i + 1},
                                          {"message", "engine not loaded: " + message},
                                          {"ok", false}}));
    }
    EXPECT_EQ(app::worker::read_status(status_).state, "error");

    send(Request::Reload{app::worker::EngineConfig{models("tiny"), false, engine::Device::Cpu}});
    events = next(2);
    EXPECT_EQ(names(events), (std::vector<std::string>{"status:loading", "status:ready"}));
    fs::remove_all(empty);
}

TEST_F(Worker, LoadFailureAwayFromTheCpuFallsBackWithoutATrace) {
    // Cuda never loads, so it stands in for a GPU whose sessions cannot be created.
    start(models("tiny"), engine::Device::Cuda);
    const auto events = next(2);
    EXPECT_EQ(events[0].second, json::parse(R"({"state":"loading","message":null,"device":null})"));
    EXPECT_EQ(events[1].second, json::parse(R"({"state":"ready","message":null,"device":"Cpu"})"));
    EXPECT_EQ(app::worker::serialize_status(app::worker::read_status(status_)),
              R"({"state":"ready","message":null,"device":"Cpu"})");
}

TEST_F(Worker, CpuLoadFailureShowsTheBareError) {
    start(models("not-a-model"), engine::Device::Cpu);
    const auto events = next(2);
    EXPECT_EQ(events[1].second["state"], "error");
    EXPECT_EQ(events[1].second["message"], "loading image encoder");
}

// The digest of the very bytes decoded goes with the opened event when the open asks for it (the MCP server does),
// and the program's page sees the event as before otherwise.
TEST_F(Worker, OpenedCarriesTheDigestOfTheBytesReadWhenAsked) {
    start_ready();
    EXPECT_FALSE(open_scene(1).contains("contentDigest"));
    send(2, Request::Open{.path = fixtures / "scene.png", .keep_open_image_until_opened = true, .digest_bytes = true});
    const auto events = next(3);
    ASSERT_EQ(names(events), (std::vector<std::string>{"status:working", "zorvik:opened", "status:ready"}));
    std::ifstream     file(fixtures / "scene.png", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(events[1].second.value("contentDigest", ""),
              app::worker::digest_text(
                  app::worker::digest_of({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()})));
}

TEST_F(Worker, OpenSelectEraseSaveUndo) {
    start_ready();
    const json opened = open_scene(7);
    EXPECT_EQ(opened["id"], 7);
    EXPECT_EQ(opened["width"], 96);
    EXPECT_EQ(opened["height"], 64);
    const fs::path preview = opened["previewPath"].get<std::string>();
    EXPECT_EQ(preview, dir_ / "cache" / "view" / "7.jpg");
    EXPECT_EQ(app::worker::read_image_file(preview)->width, 96u);

    // "person" has one token: the stand-in decoder answers the bright region.
    send(8, Request::Text{"person"});
    auto events = next(3);
    ASSERT_EQ(names(events), (std::vector<std::string>{"status:working", "zorvik:result", "status:ready"}));
    EXPECT_EQ(events[0].second["device"], "Cpu");
    const json & result = events[1].second;
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["kind"], "text");
    ASSERT_EQ(result["instances"].size(), 1u);
    EXPECT_EQ(result["instances"][0]["index"], 0);
    EXPECT_EQ(result.at("error"), nullptr);  // at(): a missing key fails rather than reading as null

    // An erase, then a save sent right behind it: the save waits for the erase and writes the erased picture.
    send(9, Request::Erase{{0}});
    send(10, Request::Save{dir_ / "out.png"});
    events = next(4);
    ASSERT_EQ(names(events),
              (std::vector<std::string>{"status:working", "zorvik:erased", "status:ready", "zorvik:export"}));
    const json & erased = events[1].second;
    EXPECT_EQ(erased, (json{{"id", 9},
                            {"ok", true},
                            {"width", 96},
                            {"height", 64},
                            {"previewPath", (dir_ / "cache" / "view" / "9.jpg").string()},
                            {"canUndo", true},
                            {"error", nullptr}}));
    EXPECT_EQ(events[3].second, (json{{"id", 10},
                                      {"ok", true},
                                      {"dest", (dir_ / "out.png").string()},
                                      {"error", nullptr},
                                      {"files", {(dir_ / "out.png").string()}}}));
    const auto original = app::worker::read_image_file(fixtures / "scene.png").value();
    const auto saved    = app::worker::read_image_file(dir_ / "out.png").value();
    EXPECT_NE(saved.bytes, original.bytes);
    EXPECT_EQ(saved.bytes[3 * 80], original.bytes[3 * 80]);  // the dark third was not selected

    // The erase emptied the result: the old selection is gone.
    send(11, Request::Erase{{0}});
    events = next(3);
    EXPECT_EQ(events[1].second["error"], "instance 0 out of range");

    send(12, Request::Undo{});
    send(13, Request::Save{dir_ / "back.png"});
    events = next(4);
    EXPECT_EQ(events[1].second["canUndo"], false);
    EXPECT_EQ(app::worker::read_image_file(dir_ / "back.png")->bytes, original.bytes);

    send(14, Request::Undo{});
    events = next(3);
    EXPECT_EQ(events[1].second["error"], "nothing to undo");
}

TEST_F(Worker, AClickAsksForASmallBoxAroundItself) {
    start_ready();
    open_scene();
    // The stand-in decoder answers a box prompt with the box itself as its first instance.
    send(2, Request::Point{0.25f, 0.75f});
    const auto   events = next(3);
    const json & result = events[1].second;
    ASSERT_EQ(result["instances"].size(), 1u) << result.dump();
    EXPECT_EQ(result["kind"], "point");
    const std::vector<float> want = {0.22f, 0.72f, 0.28f, 0.78f};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(result["instances"][0]["bbox"][i].get<float>(), want[i], 1e-6f) << result["instances"][0]["bbox"];
    }
}

TEST_F(Worker, EraseKeepsEveryChannelOfEveryPixel) {
    start_ready();
    // Thirds of (250, 200, 160), (40, 120, 200) and (10, 30, 60): "person" finds the bright left third.
    send(1, Request::Open{fixtures / "colours.png"});
    send(2, Request::Text{"person"});
    send(3, Request::Erase{{0}});
    send(4, Request::Save{dir_ / "out.png"});
    const auto events = next(10);
    EXPECT_EQ(events[7].second["ok"], true) << events[7].second.dump();
    const auto original = app::worker::read_image_file(fixtures / "colours.png").value();
    const auto erased   = app::worker::read_image_file(dir_ / "out.png").value();
    ASSERT_EQ(erased.bytes.size(), original.bytes.size());

    // The hole is the left third grown by the erase radius; the stand-in inpainter fills it with the mean colour of
    // the rest, which keeps its pixels as they were.
    std::vector<std::uint8_t> selected(96 * 64, 0);
    for (std::size_t i = 0; i < selected.size(); ++i) {
        selected[i] = i % 96 < 32 ? 255 : 0;
    }
    const auto            hole = engine::dilate_mask(selected, 96, 64, engine::erase_radius(96, 64));
    std::array<double, 3> sum{};
    std::size_t           n_kept = 0;
    for (std::size_t i = 0; i < hole.size(); ++i) {
        if (hole[i] == 0) {
            ++n_kept;
            for (std::size_t c = 0; c < 3; ++c) {
                sum[c] += original.bytes[3 * i + c];
            }
        }
    }
    ASSERT_GT(n_kept, 0u);
    for (std::size_t i = 0; i < hole.size(); ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double want =
                hole[i] != 0 ? std::round(sum[c] / static_cast<double>(n_kept)) : original.bytes[3 * i + c];
            ASSERT_NEAR(erased.bytes[3 * i + c], want, hole[i] != 0 ? 1 : 0)
                << "pixel " << i % 96 << "," << i / 96 << " channel " << c;
        }
    }
}

TEST_F(Worker, NineErasesKeepEightStepsOfHistory) {
    start_ready();
    open_scene();
    std::uint64_t id = 2;
    for (int i = 0; i < 9; ++i) {
        // A click always gets the stand-in's box region, so each erase has something to erase.
        send(id++, Request::Point{0.1f + 0.09f * static_cast<float>(i), 0.5f});
        send(id++, Request::Erase{{0}});
        if (i == 0) {
            send(id++, Request::Save{dir_ / "first-erase.png"});
        }
    }
    auto events = next(9 * 6 + 1);
    for (const auto & [name, payload] : events) {
        if (name == "zorvik:erased" || name == "zorvik:result") {
            EXPECT_EQ(payload["ok"], true) << payload.dump();
        }
    }
    for (int i = 0; i < 9; ++i) {
        send(id++, Request::Undo{});
    }
    events = next(9 * 3);
    for (int i = 0; i < 9; ++i) {
        const json & answer = events[static_cast<std::size_t>(3 * i + 1)].second;
        if (i < 8) {
            EXPECT_EQ(answer["ok"], true);
            EXPECT_EQ(answer["canUndo"], i < 7);
        } else {
            EXPECT_EQ(answer["error"], "nothing to undo");
        }
    }
    // Eight undos lead back to the picture after the first erase; the original is out of reach.
    send(id++, Request::Save{dir_ / "oldest.png"});
    next(1);
    EXPECT_EQ(app::worker::read_image_file(dir_ / "oldest.png")->bytes,
              app::worker::read_image_file(dir_ / "first-erase.png")->bytes);
}

TEST_F(Worker, FailuresKeepTheOpenImageAndTheStatusRules) {
    start_ready();
    // Without an image: selections answer at once without status changes; erase and undo still go through
    // "working"; save, export and copy never touch the status.
    send(1, Request::Point{0.5f, 0.5f});
    send(2, Request::Box{std::nullopt, 0.5f, 0.5f, 0.2f, 0.2f});
    send(3, Request::Erase{{0}});
    send(4, Request::Save{dir_ / "x.png"});
    send(5, Request::Export{{0}, (dir_ / "c.png").string(), true, false});
    send(6, Request::Copy{{0}});
    auto events = next(8);
    EXPECT_EQ(names(events),
              (std::vector<std::string>{"zorvik:result", "zorvik:result", "status:working", "zorvik:erased",
                                        "status:ready", "zorvik:export", "zorvik:export", "zorvik:export"}));
    EXPECT_EQ(events[1].second,
              json::parse(R"({"id":2,"ok":false,"kind":"text","instances":[],"error":"no image open"})"));
    EXPECT_EQ(events[3].second["error"], "no image open");
    EXPECT_EQ(events[7].second, json::parse(R"({"id":6,"ok":false,"dest":null,"error":"no image open","files":[]})"));

    // A failed open keeps what was open before.
    open_scene(7);
    for (const char * name : {"notes.txt", "missing.png"}) {
        send(8, Request::Open{fixtures / name});
        events = next(3);
        EXPECT_EQ(names(events), (std::vector<std::string>{"status:working", "zorvik:opened-error", "status:ready"}));
        EXPECT_TRUE(events[1].second["message"].get<std::string>().starts_with("could not open image: "));
        EXPECT_EQ(events[1].second.size(), 2u);
    }
    send(9, Request::Box{"thing", 0.5f, 0.5f, 1.0f, 1.0f});
    events = next(3);
    EXPECT_EQ(events[1].second["ok"], true);
    EXPECT_EQ(events[1].second["kind"], "box");

    send(10, Request::Save{dir_ / "noext"});
    send(11, Request::Save{dir_ / "missing-dir" / "a.png"});
    events = next(2);
    EXPECT_EQ(events[0].second["error"], "could not save " + (dir_ / "noext").string() + ": file has no extension");
    EXPECT_EQ(events[1].second["error"], "could not save " + (dir_ / "missing-dir" / "a.png").string() +
                                             ": No such file or directory (os error 2)");

    // A reload drops the image: selections answer "no image open" until the next open.
    send(Request::Reload{app::worker::EngineConfig{models("tiny"), false, engine::Device::Cpu}});
    send(12, Request::Point{0.5f, 0.5f});
    events = next(3);
    EXPECT_EQ(names(events), (std::vector<std::string>{"status:loading", "status:ready", "zorvik:result"}));
    EXPECT_EQ(events[2].second["error"], "no image open");
}

TEST_F(Worker, EraseFailureLeavesImageAndHistoryAlone) {
    start(models("no-inpainter"));
    next(2);
    open_scene();
    send(2, Request::Text{"person"});
    send(3, Request::Erase{{0}});
    auto events = next(6);
    EXPECT_TRUE(events[4].second["error"].get<std::string>().starts_with("model file not found: "));
    send(4, Request::Undo{});
    send(5, Request::Erase{{0}});  // the selection survived the failed erase
    events = next(6);
    EXPECT_EQ(events[1].second["error"], "nothing to undo");
    EXPECT_TRUE(events[4].second["error"].get<std::string>().starts_with("model file not found: "));
}

// A name the worker makes up for the user - a default output name, a numbered cut-out - is never replaced and never
// written through, whatever is there: a link to the photo, to another file, to a folder or to nothing, or a
// write-protected file. The file takes the next number, and the answer names it.
TEST_F(Worker, MadeUpNamesAreNeverReplacedNorWrittenThrough) {
    start_ready();
    const fs::path photo = dir_ / "photo.png";
    fs::copy_file(fixtures / "scene.png", photo);
    test_support::write_text(dir_ / "notes.txt", "notes");
    fs::create_directories(dir_ / "album");
    send(1, Request::Open{photo});
    next(3);
    send(2, Request::Text{"power lines"});
    ASSERT_EQ(next(3)[1].second["instances"].size(), 2u);
    const std::string photo_bytes = test_support::read_text(photo);

    struct taken_form {
        const char * label;
        void (*make)(const fs::path & name, const fs::path & dir);
    };
    const taken_form forms[] = {
        {"a link to the photo",
         [](const fs::path & name, const fs::path & dir) { fs::create_symlink(dir / "photo.png", name); }},
        {"a link to another file",
         [](const fs::path & name, const fs::path & dir) { fs::create_symlink(dir / "notes.txt", name); }},
        {"a link to a folder",
         [](const fs::path & name, const fs::path & dir) { fs::create_symlink(dir / "album", name); }},
        {"a link that leads nowhere",
         [](const fs::path & name, const fs::path & dir) { fs::create_symlink(dir / "gone.png", name); }},
        {"a write-protected file",
         [](const fs::path & name, const fs::path &) {
             test_support::write_text(name, "earlier");
             fs::permissions(name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         }},
    };
    enum class way { save, export_one, export_separate };
    struct write_case {
        way                       what;
        const char *              taken;    // the name that is there
        std::vector<const char *> written;  // the names the answer gives
    };
    const write_case cases[] = {
        {way::save, "photo_erased.png", {"photo_erased_2.png"}},
        {way::export_one, "photo_cutout.png", {"photo_cutout_2.png"}},
        {way::export_separate, "cut_1.png", {"cut_2.png", "cut_3.png"}},
    };
    std::uint64_t id = 10;
    for (const taken_form & form : forms) {
        for (const write_case & c : cases) {
            SCOPED_TRACE(std::string(form.label) + ", " + c.taken);
            const fs::path out = dir_ / ("out-" + std::to_string(id));
            fs::create_directories(out);
            form.make(out / c.taken, dir_);
            const auto before = fs::symlink_status(out / c.taken);
            switch (c.what) {
            case way::save: send(id, Request::Save{.dest = out / c.taken, .new_file_only = true}); break;
            case way::export_one:
                send(id, Request::Export{.indices       = {0},
                                         .dest          = (out / c.taken).string(),
                                         .crop          = true,
                                         .separate      = false,
                                         .new_file_only = true});
                break;
            case way::export_separate: send(id, Request::Export{{0, 1}, (out / "cut.png").string(), true, true}); break;
            }
            const json answer = next(1)[0].second;
            json       names  = json::array();
            for (const char * name : c.written) {
                names.push_back((out / name).string());
                EXPECT_TRUE(app::worker::read_image_file(out / name).has_value()) << name;
            }
            EXPECT_EQ(answer["files"], names) << answer.dump();
            if (c.written.size() == 1) {
                EXPECT_EQ(answer["dest"], names[0]);
            }
            EXPECT_EQ(fs::symlink_status(out / c.taken).type(), before.type());
            EXPECT_EQ(test_support::read_text(photo), photo_bytes);
            EXPECT_EQ(test_support::read_text(dir_ / "notes.txt"), "notes");
            EXPECT_TRUE(fs::is_empty(dir_ / "album"));
            EXPECT_FALSE(fs::exists(dir_ / "gone.png"));
            if (!fs::is_symlink(out / c.taken)) {
                EXPECT_EQ(test_support::read_text(out / c.taken), "earlier");
            }
            ++id;
        }
    }
    // A name the user gave is replaced, as asked.
    test_support::write_text(dir_ / "mine.png", "old");
    send(id, Request::Save{.dest = dir_ / "mine.png", .new_file_only = false});
    EXPECT_EQ(next(1)[0].second["files"], json({(dir_ / "mine.png").string()}));
    EXPECT_TRUE(app::worker::read_image_file(dir_ / "mine.png").has_value());
}

TEST_F(Worker, ExportAndCopy) {
    start_ready();
    open_scene();
    // "power lines" has two tokens: bright and dark regions.
    send(2, Request::Text{"power lines"});
    auto events = next(3);
    ASSERT_EQ(events[1].second["instances"].size(), 2u);

    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    send(3, Request::Export{{0}, (out / "one.png").string(), true, true});            // one index: exactly dest
    send(4, Request::Export{{1, 0, 1, 0}, (out / "cut.png").string(), false, true});  // numbered, repeats once
    send(5, Request::Export{{0, 1}, "", true, true});                                 // no name: "cutout" in "."
    send(5, Request::Export{{0, 1}, "bare.png", true, true});                         // no folder: the current one
    send(6, Request::Export{{0, 5}, (out / "bad.png").string(), true, false});
    send(7, Request::Export{{0}, (out / "cut.jpg").string(), true, false});
    events = next(6);
    EXPECT_EQ(events[0].second["dest"], (out / "one.png").string());
    EXPECT_EQ(events[1].second["dest"], "2 files in " + out.string());
    EXPECT_EQ(events[2].second["dest"], "2 files in .");
    EXPECT_EQ(events[3].second["dest"], "2 files in ");
    EXPECT_EQ(events[4].second["error"], "instance 5 out of range");
    EXPECT_EQ(events[5].second["ok"], true);
    EXPECT_TRUE(fs::exists("bare_2.png"));
    fs::remove("bare_1.png");
    fs::remove("bare_2.png");
    for (const char * name : {"one.png", "cut_1.png", "cut_2.png", "cut.jpg"}) {
        EXPECT_TRUE(fs::exists(out / name)) << name;
    }
    EXPECT_FALSE(fs::exists(out / "cut_3.png"));
    fs::remove("cutout_1.png");
    fs::remove("cutout_2.png");
    EXPECT_EQ(app::worker::read_image_file(out / "cut_1.png")->width, 96u);  // crop off: the whole image
    // Cropped bright third: 32 columns plus 4 of padding on the right.
    EXPECT_EQ(app::worker::read_image_file(out / "one.png")->width, 36u);

    // The files follow the distinct indices in the order of first mention; one index named many times is one
    // object, written to exactly dest.
    send(12, Request::Export{{1}, (out / "only1.png").string(), false, false});
    send(13, Request::Export{{0}, (out / "only0.png").string(), false, false});
    send(14, Request::Export{std::vector<std::uint64_t>(1000, 0), (out / "same.png").string(), true, true});
    events = next(3);
    EXPECT_EQ(events[2].second["dest"], (out / "same.png").string());
    const auto bytes_of = [](const fs::path & path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes_of(out / "cut_1.png"), bytes_of(out / "only1.png"));
    EXPECT_EQ(bytes_of(out / "cut_2.png"), bytes_of(out / "only0.png"));
    EXPECT_EQ(bytes_of(out / "same.png"), bytes_of(out / "one.png"));
    EXPECT_FALSE(fs::exists(out / "same_1.png"));

    // A numbered name that is there (a folder here) is passed over: the next number takes the file.
    fs::create_directories(out / "stop_2.png");
    send(11, Request::Export{{0, 1, 0}, (out / "stop.png").string(), true, true});
    EXPECT_EQ(next(1)[0].second["files"], json({(out / "stop_1.png").string(), (out / "stop_3.png").string()}));
    EXPECT_TRUE(fs::is_empty(out / "stop_2.png"));

    // A numbered file that cannot be written is answered with its error, naming the first name it tried.
    const std::string long_stem(250, 's');
    send(15, Request::Export{{0, 1}, (out / (long_stem + ".png")).string(), true, true});
    EXPECT_EQ(next(1)[0].second["error"],
              "could not save " + (out / (long_stem + "_1.png")).string() + ": File name too long (os error 36)");

    send(8, Request::Copy{{0}});
    EXPECT_EQ(next(1)[0].second, json::parse(R"({"id":8,"ok":true,"dest":"clipboard","error":null,"files":[]})"));
    handle_->refuse_clipboard("no display");
    send(9, Request::Copy{{0}});
    send(10, Request::Copy{{}});
    events = next(2);
    EXPECT_EQ(events[0].second["error"], "clipboard: no display");
    EXPECT_EQ(events[1].second["error"], "nothing selected");
    const auto copied = handle_->clipboard();
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].width, 36u);
    EXPECT_EQ(copied[0].rgba.size(), std::size_t{copied[0].width} * copied[0].height * 4);
}

TEST_F(Worker, EveryFileWrittenFromAPhotoKeepsItsColourProfile) {
    start_ready();
    const fs::path in = dir_ / "in";
    fs::create_directories(in);
    fs::copy_file(fixtures / "scene-p3.jpg", in / "a.jpg");
    fs::copy_file(fixtures / "scene-p3.png", in / "b.png");
    send(1, Request::Open{in / "a.jpg"});
    send(2, Request::Text{"power lines"});  // the bright and the dark third
    auto events = next(6);
    ASSERT_EQ(events[4].second["instances"].size(), 2u) << events[4].second.dump();
    send(3, Request::Export{{0}, (dir_ / "one.jpg").string(), true, false});
    send(4, Request::Export{{0, 1}, (dir_ / "cut.png").string(), true, true});
    send(5, Request::Erase{{0}});
    send(6, Request::Save{dir_ / "saved.png"});
    send(7, Request::Save{dir_ / "saved.jpg"});
    send(8, Request::Batch{{in / "a.jpg", in / "b.png"}, "person", dir_ / "batch", nullptr});
    events = next(2 + 3 + 2 + 5);
    for (const std::size_t k : {0, 1, 5, 6}) {
        EXPECT_EQ(events[k].second["ok"], true) << events[k].second.dump();
    }
    EXPECT_EQ(events[10].second["exported"], 2) << events[10].second.dump();

    const std::vector<std::uint8_t> p3 = app::worker::read_image_and_profile(in / "a.jpg")->icc_profile;
    ASSERT_EQ(p3.size(), fs::file_size(fixtures / "p3.icc"));
    for (const fs::path & written :
         {dir_ / "one.jpg", dir_ / "cut_1.png", dir_ / "cut_2.png", dir_ / "saved.png", dir_ / "saved.jpg",
          dir_ / "batch" / "a_erased.png", dir_ / "batch" / "b_erased.png"}) {
        const auto read = app::worker::read_image_and_profile(written);
        ASSERT_TRUE(read.has_value()) << written << ": " << read.error();
        EXPECT_EQ(read->icc_profile, p3) << written;
    }

    // The next photo has none: nothing of the last one's is left in what is written from it.
    send(9, Request::Open{fixtures / "scene.png"});
    send(10, Request::Save{dir_ / "plain.png"});
    events = next(4);
    EXPECT_EQ(events[3].second["ok"], true) << events[3].second.dump();
    EXPECT_EQ(app::worker::read_image_and_profile(dir_ / "plain.png")->icc_profile, std::vector<std::uint8_t>{});
}

TEST_F(Worker, BatchWritesCleanedCopiesAndHonoursCancel) {
    start_ready();
    open_scene();
    const fs::path in = dir_ / "in";
    fs::create_directories(in);
    fs::copy_file(fixtures / "scene.png", in / "a.png");
    fs::copy_file(fixtures / "scene.jpg", in / "b.jpg");
    fs::copy_file(fixtures / "notes.txt", in / "notes.txt");
    fs::copy_file(fixtures / "scene.png", in / "\xff\xfe.png");  // a stem that is not UTF-8
    const std::vector<fs::path> paths = {in / "a.png", in / "notes.txt", in / "b.jpg", in / "\xff\xfe.png"};
    const fs::path              out   = dir_ / "results" / "deep";
    auto                        flag  = std::make_shared<std::atomic_bool>(false);
    send(2, Request::Batch{paths, "person", out, flag});
    auto events = next(7);
    EXPECT_EQ(names(events), (std::vector<std::string>{"status:working", "zorvik:batch-progress",
                                                       "zorvik:batch-progress", "zorvik:batch-progress",
                                                       "zorvik:batch-progress", "zorvik:batch-done", "status:ready"}));
    EXPECT_EQ(events[1].second, (json{{"id", 2},
                                      {"index", 0},
                                      {"total", 4},
                                      {"path", (in / "a.png").string()},
                                      {"found", 1},
                                      {"output", (out / "a_erased.png").string()},
                                      {"error", nullptr}}));
    EXPECT_EQ(events[2].second["found"], 0);
    EXPECT_EQ(events[2].second["error"], "could not open: unsupported image format: txt");
    EXPECT_EQ(events[2].second.at("output"), nullptr);
    EXPECT_EQ(events[4].second["path"], (in / "\xEF\xBF\xBD\xEF\xBF\xBD.png").string());  // shown with U+FFFD
    EXPECT_EQ(events[5].second,
              json::parse(R"({"cancelled":false,"exported":3,"failed":1,"files":4,"id":2,"ok":true})"));
    EXPECT_TRUE(fs::exists(out / "a_erased.png"));
    EXPECT_TRUE(fs::exists(out / "b_erased.png"));
    EXPECT_TRUE(fs::exists(out / "image_erased.png"));

    // Next to the inputs when no folder is given; a text with no tokens finds nothing, writes nothing.
    send(3, Request::Batch{{in / "a.png"}, " ", std::nullopt, std::make_shared<std::atomic_bool>(false)});
    events = next(4);
    EXPECT_EQ(events[1].second["found"], 0);
    EXPECT_EQ(events[1].second.at("error"), nullptr);
    EXPECT_EQ(events[2].second["exported"], 0);
    EXPECT_FALSE(fs::exists(in / "a_erased.png"));

    // A cancel raised before the batch starts: nothing is opened or reported.
    flag = std::make_shared<std::atomic_bool>(true);
    send(4, Request::Batch{paths, "person", dir_ / "never", flag});
    events = next(3);
    EXPECT_EQ(names(events), (std::vector<std::string>{"status:working", "zorvik:batch-done", "status:ready"}));
    EXPECT_EQ(events[1].second,
              json::parse(R"({"cancelled":true,"exported":0,"failed":0,"files":4,"id":4,"ok":true})"));
    EXPECT_FALSE(fs::exists(dir_ / "never"));

    // The open image was not touched by the batches.
    send(5, Request::Text{"person"});
    events = next(3);
    EXPECT_EQ(events[1].second["ok"], true);
}

// Two photos of one stem, or one photo named twice, would share an output name: the batch numbers the names it
// has already written itself, however they are spelled, and numbers around what earlier runs left.
TEST_F(Worker, BatchNumbersTheNamesItHasWrittenAlready) {
    start_ready();
    const fs::path in = dir_ / "in";
    fs::create_directories(in);
    fs::copy_file(fixtures / "scene.png", in / "p.png");
    fs::copy_file(fixtures / "scene.jpg", in / "p.jpg");
    {
        std::ofstream(in / "p_erased_2.png") << "from an earlier run";
    }
    const std::vector<fs::path>              paths   = {in / "p.png", in / "p.jpg", in / "." / "p.png", in / "q.png"};
    const std::vector<std::vector<fs::path>> written = {{in / "p_erased.png", in / "p_erased_3.png",
                                                         in / "." / "p_erased_4.png"},
                                                        {in / "p_erased_5.png", in / "p_erased_6.png",
                                                         in / "." / "p_erased_7.png"}};
    for (std::uint64_t run = 1; run <= 2; ++run) {
        send(run, Request::Batch{paths, "person", std::nullopt, std::make_shared<std::atomic_bool>(false)});
        const auto events = next(7);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(events[1 + k].second["output"], written[run - 1][k].string()) << "run " << run << ", file " << k;
            EXPECT_EQ(app::worker::read_image_file(written[run - 1][k])->width, 96u) << written[run - 1][k];
        }
        EXPECT_EQ(events[4].second.at("output"), nullptr);  // q.png does not exist
        EXPECT_EQ(events[5].second["exported"], 3);
    }
    EXPECT_EQ(test_support::read_text(in / "p_erased_2.png"), "from an earlier run");
    EXPECT_FALSE(fs::exists(in / "p_erased_8.png"));
}

// A batch never writes over one of its own photos, before or after reading it, beside it or in the output folder:
// the name takes the next number, as a name the batch has written does. The photo is known by its identity, so a
// hard link or another spelling of its folder counts too, and by its path, so a photo that another program replaces
// by rename while the batch runs counts too. A name that is a folder or a link that leads nowhere takes the next
// number as well. Each result is the erase of its own photo.
TEST_F(Worker, BatchNeverWritesOverItsOwnPhotos) {
    start_ready();
    // Each photo's erase when alone in a batch, to compare the results with.
    const fs::path alone = dir_ / "alone";
    fs::create_directories(alone);
    fs::copy_file(fixtures / "scene.png", alone / "scene.png");
    fs::copy_file(fixtures / "colours.png", alone / "colours.png");
    send(1, Request::Batch{{alone / "scene.png", alone / "colours.png"}, "person", std::nullopt, nullptr});
    ASSERT_EQ(next(5)[3].second["exported"], 2);
    const auto erase_of = [&](const std::string & photo) {
        return app::worker::read_image_file(alone / (fs::path(photo).stem().string() + "_erased.png")).value().bytes;
    };
    ASSERT_TRUE(erase_of("scene.png") != erase_of("colours.png"));

    struct copy {
        const char * name;
        const char * photo;  // the fixture it is a copy of
    };
    struct row {
        const char *                label;
        std::vector<copy>           files;
        std::optional<copy>         link;  // {name, file}: a hard link
        std::vector<const char *>   images;
        std::optional<const char *> out_dir;
        std::vector<const char *>   outputs;
        std::vector<const char *>   folders  = {};            // empty folders
        std::optional<copy>         dangling = std::nullopt;  // {name, missing file}: a link to nothing
        std::optional<copy>         replaced = std::nullopt;  // {name, fixture}: renamed over once the first is done
    };
    const row rows[] = {
        {"a.png first",
         {{"a.png", "scene.png"}, {"a_erased.png", "colours.png"}},
         std::nullopt,
         {"a.png", "a_erased.png"},
         std::nullopt,
         {"a_erased_2.png", "a_erased_erased.png"}},
        {"a_erased.png first",
         {{"a.png", "scene.png"}, {"a_erased.png", "colours.png"}},
         std::nullopt,
         {"a_erased.png", "a.png"},
         std::nullopt,
         {"a_erased_erased.png", "a_erased_2.png"}},
        {"the output folder holds a photo",
         {{"src/a.png", "scene.png"}, {"out/a_erased.png", "colours.png"}},
         std::nullopt,
         {"out/a_erased.png", "src/a.png"},
         "out",
         {"out/a_erased_erased.png", "out/a_erased_2.png"}},
        {"the output folder spelled another way",
         {{"src/a.png", "scene.png"}, {"out/a_erased.png", "colours.png"}},
         std::nullopt,
         {"src/a.png", "out/a_erased.png"},
         "src/../out",
         {"src/../out/a_erased_2.png", "src/../out/a_erased_erased.png"}},
        {"the photo under a second name",
         {{"a.png", "scene.png"}, {"b.png", "colours.png"}},
         copy{"a_erased.png", "b.png"},
         {"a.png", "b.png"},
         std::nullopt,
         {"a_erased_2.png", "b_erased.png"}},
        {"a folder of the output's name",
         {{"a.png", "scene.png"}},
         std::nullopt,
         {"a.png"},
         std::nullopt,
         {"a_erased_2.png"},
         {"a_erased.png"}},
        {"a link of the output's name that leads nowhere",
         {{"a.png", "scene.png"}},
         std::nullopt,
         {"a.png"},
         std::nullopt,
         {"a_erased_2.png"},
         {},
         copy{"a_erased.png", "elsewhere.png"}},
        {"a link of the output's name into a missing folder",
         {{"a.png", "scene.png"}},
         std::nullopt,
         {"a.png"},
         std::nullopt,
         {"a_erased_2.png"},
         {},
         copy{"a_erased.png", "gone/elsewhere.png"}},
        {"a photo replaced by rename during the batch",
         {{"b.png", "colours.png"}, {"a.png", "scene.png"}, {"a_erased.png", "colours.png"}},
         std::nullopt,
         {"b.png", "a.png", "a_erased.png"},
         std::nullopt,
         {"b_erased.png", "a_erased_2.png", "a_erased_erased.png"},
         {},
         std::nullopt,
         copy{"a_erased.png", "colours.png"}},
    };
    const auto bytes_of = [](const fs::path & file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::uint64_t id = 2;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const fs::path                     here = dir_ / ("case-" + std::to_string(id));
        std::map<std::string, std::string> photo_of;
        for (const copy & c : r.files) {
            fs::create_directories((here / c.name).parent_path());
            fs::copy_file(fixtures / c.photo, here / c.name);
            photo_of[c.name] = c.photo;
        }
        if (r.link) {
            fs::create_hard_link(here / r.link->photo, here / r.link->name);
            photo_of[r.link->name] = photo_of.at(r.link->photo);
        }
        for (const char * folder : r.folders) {
            fs::create_directories(here / folder);
        }
        if (r.dangling) {
            fs::create_symlink(r.dangling->photo, here / r.dangling->name);
        }
        // Another program saves the photo anew: a new file, renamed over it, once the batch has reported its first.
        handle_->on_emit([replaced = r.replaced, here, first = true](std::string_view name) mutable {
            if (replaced && name == "zorvik:batch-progress" && std::exchange(first, false)) {
                fs::copy_file(fixtures / replaced->photo, here / "new.png");
                fs::rename(here / "new.png", here / replaced->name);
            }
        });
        std::vector<fs::path> images;
        for (const char * image : r.images) {
            images.push_back(here / image);
        }
        const std::optional<fs::path> out_dir = r.out_dir ? std::optional(here / *r.out_dir) : std::nullopt;
        send(id++, Request::Batch{images, "person", out_dir, nullptr});
        const auto events = next(r.images.size() + 3);
        for (std::size_t k = 0; k < r.images.size(); ++k) {
            SCOPED_TRACE(r.images[k]);
            const json & progress = events[1 + k].second;
            ASSERT_EQ(progress.at("error"), nullptr);
            EXPECT_EQ(progress.at("output"), (here / r.outputs[k]).string());
            const auto result = app::worker::read_image_file(progress.at("output").get<std::string>());
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(result->bytes == erase_of(photo_of.at(r.images[k]))) << "not the erase of its own photo";
        }
        EXPECT_EQ(events[1 + r.images.size()].second["exported"], r.images.size());
        for (const auto & [name, photo] : photo_of) {
            EXPECT_TRUE(bytes_of(here / name) == bytes_of(fixtures / photo)) << name << " was written over";
        }
        for (const char * folder : r.folders) {
            EXPECT_TRUE(fs::is_empty(here / folder)) << folder;
        }
        if (r.dangling) {
            EXPECT_FALSE(fs::exists(here / r.dangling->photo)) << "written through the link";
        }
    }
    handle_->on_emit(nullptr);
}

TEST_F(Worker, CancelDuringTheFirstFileStopsBeforeTheSecond) {
    start_ready();
    auto flag = std::make_shared<std::atomic_bool>(false);
    handle_->on_emit([flag](std::string_view name) {
        if (name == "zorvik:batch-progress") {
            flag->store(true);  // raised while the worker is still on the first file's report
        }
    });
    const std::vector<fs::path> five(5, fixtures / "scene.png");
    send(1, Request::Batch{five, "person", dir_ / "out", flag});
    const auto events = next(4);
    EXPECT_EQ(names(events), (std::vector<std::string>{"status:working", "zorvik:batch-progress", "zorvik:batch-done",
                                                       "status:ready"}));
    EXPECT_EQ(events[2].second,
              json::parse(R"({"cancelled":true,"exported":1,"failed":0,"files":5,"id":1,"ok":true})"));
}

TEST_F(Worker, AFatalErrorAnswersEveryWaitingRequestAndClosesTheChannel) {
    start(models("decoder-no-masks"));
    next(2);
    open_scene();
    // The selection's "working" status holds the worker until two more requests wait behind the one that fails.
    std::promise<void> queued;
    handle_->on_emit([held = false, waiting = queued.get_future().share()](std::string_view name) mutable {
        if (name == "zorvik:status" && !held) {
            held = true;
            waiting.wait();
        }
    });
    send(2, Request::Text{"person"});
    send(3, Request::Erase{{0}});
    send(Request::Reload{app::worker::EngineConfig{models("tiny"), false, engine::Device::Cpu}});
    queued.set_value();

    const std::string message = "decoder output masks missing";
    const auto        events  = next(4);
    EXPECT_EQ(names(events),
              (std::vector<std::string>{"status:working", "status:error", "zorvik:result", "zorvik:erased"}));
    EXPECT_EQ(events[1].second, (json{{"state", "error"}, {"message", message}, {"device", nullptr}}));
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(events[i].second, (json{{"error", message}, {"id", i}, {"message", message}, {"ok", false}}));
    }
    thread_.join();  // the thread has ended
    EXPECT_FALSE(tx_.send(Request{Request::Undo{}, 4})) << "later requests find the channel closed";
    EXPECT_EQ(json::parse(app::worker::serialize_status(app::worker::read_status(status_))), events[1].second);
    EXPECT_TRUE(handle_->take().empty()) << "the reload has no event to answer on";
}

[[noreturn]] void fatal_inside_noexcept() noexcept {
    support::fatal("the host broke");
}

// An exception that no request answers itself (here the host's, thrown as the open is answered) ends the worker
// as fatal() does, naming the exception; a fatal() whose unwinding stops at a noexcept frame parks the thread, which
// keeps its frames for good. Either way the request in flight and those queued are answered with the message.
TEST_F(Worker, AWorkerThatEndsEarlyAnswersEveryWaitingRequest) {
    struct way_to_end {
        const char * name;
        void (*end)();
        std::string message;
        bool        parks;
    };
    const way_to_end cases[] = {
        {"exception", [] { throw std::runtime_error("the host is gone"); }, "uncaught exception: the host is gone",
         false},
        {"fatal() parked at a noexcept frame", &fatal_inside_noexcept, "the host broke", true},
    };
    for (const way_to_end & c : cases) {
        SCOPED_TRACE(c.name);
        start_ready();
        std::promise<void> queued;
        handle_->on_emit(
            [ended = false, end = c.end, waiting = queued.get_future().share()](std::string_view name) mutable {
                if (name == "zorvik:opened" && !ended) {
                    ended = true;
                    waiting.wait();
                    end();
                }
            });
        send(1, Request::Open{fixtures / "scene.png"});
        send(2, Request::Text{"person"});
        send(3, Request::Save{dir_ / "x.png"});
        queued.set_value();

        const auto events = next(5);
        EXPECT_EQ(names(events), (std::vector<std::string>{"status:working", "status:error", "zorvik:opened-error",
                                                           "zorvik:result", "zorvik:export"}));
        EXPECT_EQ(events[1].second, (json{{"state", "error"}, {"message", c.message}, {"device", nullptr}}));
        for (std::size_t i = 2; i < 5; ++i) {
            EXPECT_EQ(events[i].second,
                      (json{{"error", c.message}, {"id", i - 1}, {"message", c.message}, {"ok", false}}));
        }
        if (c.parks) {
            thread_.detach();  // it sleeps for the rest of the process
        } else {
            thread_.join();  // the thread has ended
        }
        EXPECT_FALSE(tx_.send(Request{Request::Undo{}, 4})) << "later requests find the channel closed";
        tx_ = app::worker::request_sender{};
    }
}

TEST_F(Worker, ClosingTheChannelEndsTheThread) {
    start_ready();
    tx_ = app::worker::request_sender{};
    thread_.join();
    EXPECT_EQ(app::worker::read_status(status_).state, "ready");  // the last record stays
}

}  // namespace
