// The worker link once the worker thread has ended in the midst of a request, by each way a thread can end (or be
// parked by fatal()): the call waiting for it and every later call fail at once instead of waiting for an answer
// that will never come.
#include "app/mcp-server/worker_link.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include "support/fatal.h"

#include <gtest/gtest.h>

#include <chrono>  // std::chrono
#include <future>  // std::promise
#include <memory>  // std::make_unique
#include <new>     // std::bad_alloc
#include <thread>  // std::thread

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

TEST(WorkerLink, FailsEveryCallOnceTheWorkerHasEnded) {
    const test_support::temp_folder folder;
    const auto                      models = folder.path() / "models";
    for (const char * stem : {"sam3_image_encoder", "sam3_language_encoder", "sam3_decoder"}) {
        for (const char * suffix : {".onnx", "_fp16.onnx"}) {
            test_support::write_text(models / (std::string(stem) + suffix), "");
        }
    }
    test_support::scoped_env env;
    env.set("ZORVIK_MODEL_DIR", models.string())
        .set("XDG_CONFIG_HOME", (folder.path() / "config").string())
        .set("XDG_CACHE_HOME", (folder.path() / "cache").string())
        .set("XDG_DATA_HOME", (folder.path() / "data").string());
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

}  // namespace
