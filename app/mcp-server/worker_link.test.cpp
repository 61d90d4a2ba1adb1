// The worker link once the worker thread has ended in the midst of a request, by each way a thread can end (or be
// parked by fatal()): the call waiting for it and every later call fail at once instead of waiting for an answer
// that will never come. And the open image kept only while the file still holds the picture it was read from.
#include "app/mcp-server/worker_link.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include "app/worker/content_digest.h"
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

// A stand-in worker that reads a picture's size from its file ("40x30", up to a NUL byte) and counts the opens;
// `before_read` and `after_read` run around its read of the file. Asked for it, it answers the digest of the bytes
// it read, as the worker does.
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
        unsigned          width = 0, height = 0;
        const std::string bytes = test_support::read_text(open->path);
        (void)std::sscanf(bytes.c_str(), "%ux%u", &width, &height);
        if (after_read) {
            after_read();
        }
        const auto digest =
            app::worker::digest_of({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()});
        (void)app::worker::emit_opened(*host, {.id             = request->id,
                                               .width          = width,
                                               .height         = height,
                                               .preview_path   = "",
                                               .content_digest = open->digest_bytes ? app::worker::digest_text(digest)
                                                                                    : std::string()});
    }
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

// Two 64-byte files, "40x30" and "30x40" followed by zeros and 8 bytes more in the second: 10 bytes apart, they
// were made to match under a 64-bit hash whose steps are each a bijection of a lane (the second word of a lane
// undoes the first one's difference).
std::string crafted_twin(bool second) {
    std::string bytes(64, '\0');
    bytes.replace(0, 5, second ? "30x40" : "40x30");
    if (second) {
        bytes.replace(32, 8, "\x95\xdc\x37\x06\xfe\x50\xf8\xed");
    }
    return bytes;
}

// The open image is kept while the file's bytes are those it was decoded from, whatever its times and inode say, and
// read again once they are not: also when they changed while the worker read them (the digest is of what it read,
// so a file put back afterwards is read again on any file system, FAT's coarse times included), and when they were
// made to match another version under a weaker hash.
TEST(WorkerLink, KeepsTheOpenImageOnlyWhileTheFileHoldsItsPicture) {
    const test_support::temp_folder folder;
    test_support::scoped_env        env;
    set_up_folders(env, folder.path());
    const auto photo     = folder.path() / "photo.png";
    const auto rewritten = [&](std::string text, bool anew = false) {
        return [&photo, text, anew] { rewrite_keeping_times(photo, text, anew); };
    };
    struct row {
        const char *          label;
        std::function<void()> change;
        std::string           size;  // the answer to the open that follows
        bool                  read_again;
        std::function<void()> during_read[2] = {};  // before and after the worker reads the file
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
         {rewritten("50x50"), rewritten("30x40")}},
        {"as it was before the read, not as it was read", [] {}, "30x40", true},
        {"unchanged since it was read", [] {}, "30x40", false},
        {"a crafted file", rewritten(crafted_twin(false)), "40x30", true},
        {"its crafted twin, same size, times put back", rewritten(crafted_twin(true)), "30x40", true},
    };
    mcp::worker_link link(&reads_sizes);
    test_support::write_text(photo, "40x30");
    opens = 0;
    ASSERT_TRUE(link.open(photo).has_value());
    for (const row & r : rows) {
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

}  // namespace
