// The worker link once the worker thread has ended in the midst of a request, by each way a thread can end (or be
// parked by fatal()): the call waiting for it and every later call fail at once instead of waiting for an answer
// that will never come. And the open image kept only while the file still holds the picture it was read from.
#include "app/mcp-server/worker_link.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include "app/worker/events.h"
#include "support/fatal.h"

#include <gtest/gtest.h>

#include <fcntl.h>     // AT_FDCWD
#include <sys/stat.h>  // utimensat, UTIME_NOW

#include <atomic>      // std::atomic
#include <chrono>      // std::chrono
#include <cstdio>      // std::sscanf
#include <functional>  // std::function
#include <future>      // std::promise
#include <memory>      // std::make_unique
#include <new>         // std::bad_alloc
#include <thread>      // std::thread
#include <utility>     // std::pair

namespace {

using app::worker::app_handle_ptr;
using app::worker::EngineConfig;
using app::worker::request_receiver;
using app::worker::SharedStatus;

// Stand-ins for the worker: each takes one request, answers nothing, and ends.
void throws(app_handle_ptr, EngineConfig, request_receiver requests, SharedStatus) {
    (void)requests.receive();
    throw std::bad_alloc();
}
void ends_through_fatal(app_handle_ptr, EngineConfig, request_receiver requests, SharedStatus) {
    (void)requests.receive();
    support::fatal("the stand-in worker ends");
}
void returns(app_handle_ptr, EngineConfig, request_receiver requests, SharedStatus) {
    (void)requests.receive();
}
[[noreturn]] void fatal_inside_noexcept() noexcept {
    support::fatal("the stand-in worker parks");
}
// fatal() stops at the noexcept frame and the thread parks, holding its host (and the events' sender) for good.
void parks_in_fatal(app_handle_ptr, EngineConfig, request_receiver requests, SharedStatus) {
    (void)requests.receive();
    fatal_inside_noexcept();
}

// The failure text of link.open, or "no answer" when it has not come back within a minute; the call is left
// running then, on a thread of its own.
std::string open_failure(mcp::worker_link & link, const std::filesystem::path & image) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    std::thread([&link, image, answer] {
        auto opened = link.open(image);
        answer->set_value(opened ? "opened" : opened.error().text);
    }).detach();
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        return "no answer";
    }
    return future.get();
}

// Empty network files that let the link start its worker, and the program's folders, all in `folder`.
void set_up_folders(test_support::scoped_env & env, const std::filesystem::path & folder) {
    const auto models = folder / "models";
    for (const char * stem : {"sam3_image_encoder", "sam3_language_encoder", "sam3_decoder"}) {
        for (const char * suffix : {".onnx", "_fp16.onnx"}) {
            test_support::write_text(models / (std::string(stem) + suffix), "");
        }
    }
    env.set("ZORVIK_MODEL_DIR", models.string())
        .set("XDG_CONFIG_HOME", (folder / "config").string())
        .set("XDG_CACHE_HOME", (folder / "cache").string())
        .set("XDG_DATA_HOME", (folder / "data").string());
}

TEST(WorkerLink, FailsEveryCallOnceTheWorkerHasEnded) {
    const test_support::temp_folder folder;
    test_support::scoped_env        env;
    set_up_folders(env, folder.path());
    const std::pair<const char *, mcp::worker_body> ends[] = {
        {"an escaping exception", &throws},
        {"fatal()", &ends_through_fatal},
        {"a return", &returns},
        {"fatal() parked at a noexcept frame", &parks_in_fatal},
    };
    const std::string stopped = "the worker has stopped; restart the MCP server";
    for (const auto & [how, body] : ends) {
        auto              link      = std::make_unique<mcp::worker_link>(body);
        const std::string in_flight = open_failure(*link, folder.path() / "photo.png");
        EXPECT_EQ(in_flight, stopped) << how << ": the call in flight";
        const std::string later =
            in_flight == "no answer" ? in_flight : open_failure(*link, folder.path() / "photo.png");
        EXPECT_EQ(later, stopped) << how << ": a later call";
        if (later == "no answer") {
            (void)link.release();  // the call that hangs still uses it
        }
    }
}

// A stand-in worker that reads a picture's size from its file ("40x30") and counts the opens; `before_read` and
// `after_read` run around its read of the file.
std::atomic<int>      opens{0};
std::function<void()> before_read;
std::function<void()> after_read;

void reads_sizes(app_handle_ptr host, EngineConfig, request_receiver requests, SharedStatus) {
    while (auto request = requests.receive()) {
        const auto * open = std::get_if<app::worker::Request::Open>(&request->value);
        if (open == nullptr) {
            continue;
        }
        ++opens;
        if (before_read) {
            before_read();
        }
        unsigned width = 0, height = 0;
        (void)std::sscanf(test_support::read_text(open->path).c_str(), "%ux%u", &width, &height);
        if (after_read) {
            after_read();
        }
        (void)app::worker::emit_opened(*host,
                                       {.id = request->id, .width = width, .height = height, .preview_path = ""});
    }
}

// A file system whose times and inode numbers never move: as FAT's 2-second times within one step, or a file
// written anew that gets the old inode back, at worst.
std::optional<mcp::file_stamp> stamp_standing_still(const std::filesystem::path & path) {
    auto stamp = mcp::file_stamp_of(path);
    if (stamp) {
        stamp->inode    = 1;
        stamp->modified = {};
        stamp->changed  = {};
    }
    return stamp;
}

// Writes `text` over the file in place (or, with `anew`, deletes it and writes a new one) and puts its access and
// modification times back, as touch -r or a tag editor that keeps the date does.
void rewrite_keeping_times(const std::filesystem::path & file, const std::string & text, bool anew = false) {
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    if (anew) {
        std::filesystem::remove(file);
    }
    test_support::write_text(file, text);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The open image is kept while the file's bytes are those it was read from, whatever its times and inode say, and
// read again once they are not. A file that changed while it was read and is back as it was hashed is read again
// too, where its change time shows that (not within one step of coarse times: the one case left).
TEST(WorkerLink, KeepsTheOpenImageOnlyWhileTheFileHoldsItsPicture) {
    const test_support::temp_folder folder;
    test_support::scoped_env        env;
    set_up_folders(env, folder.path());
    const auto photo     = folder.path() / "photo.png";
    const auto rewritten = [&](const char * text, bool anew = false) {
        return [&photo, text, anew] { rewrite_keeping_times(photo, text, anew); };
    };
    // Where the change time is coarse (a clock tick, on older kernels), rewritten until it has moved, as any change
    // does that is not within the tick of the one before.
    const auto rewritten_into_a_new_tick = [&](const char * text) {
        return [&photo, text] {
            const auto changed_time = [&photo] {
                struct stat info{};
                EXPECT_EQ(::stat(photo.c_str(), &info), 0);
                return std::pair(info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
            };
            const auto before = changed_time();
            do {
                rewrite_keeping_times(photo, text);
            } while (changed_time() == before);
        };
    };
    struct row {
        const char *          label;
        std::function<void()> change;
        std::string           size;  // the answer to the open that follows
        bool                  read_again;
        std::function<void()> during_read[2]     = {};  // before and after the worker reads the file
        bool                  needs_moving_times = false;
    };
    const row rows[] = {
        {"unchanged", [] {}, "40x30", false},
        {"its times moved, its bytes did not",
         [&] {
             const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
             ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), now, 0), 0);
         },
         "40x30", false},
        {"rewritten in place, same size, times put back", rewritten("30x40"), "30x40", true},
        {"deleted and written anew, times put back", rewritten("40x30", true), "40x30", true},
        {"rewritten while it was read, then put back",
         rewritten("30x40"),
         "50x50",
         true,
         {rewritten_into_a_new_tick("50x50"), rewritten("30x40")}},
        {"as it was hashed, but not as it was read", [] {}, "30x40", true, {}, true},
        {"unchanged since it was read", [] {}, "30x40", false, {}, true},
    };
    for (const mcp::stamp_reader read_stamp : {&mcp::file_stamp_of, &stamp_standing_still}) {
        const bool moving_times = read_stamp == &mcp::file_stamp_of;
        SCOPED_TRACE(moving_times ? "this file system" : "times standing still");
        mcp::worker_link link(&reads_sizes, read_stamp);
        test_support::write_text(photo, "40x30");
        opens = 0;
        ASSERT_TRUE(link.open(photo).has_value());
        for (const row & r : rows) {
            if (r.needs_moving_times && !moving_times) {
                continue;
            }
            SCOPED_TRACE(r.label);
            r.change();
            before_read       = r.during_read[0];
            after_read        = r.during_read[1];
            const int  before = opens;
            const auto opened = link.open(photo);
            before_read       = nullptr;
            after_read        = nullptr;
            ASSERT_TRUE(opened.has_value()) << opened.error().text;
            EXPECT_EQ(std::to_string(opened->width) + "x" + std::to_string(opened->height), r.size);
            EXPECT_EQ(opens - before, r.read_again ? 1 : 0);
        }
    }
}

}  // namespace
