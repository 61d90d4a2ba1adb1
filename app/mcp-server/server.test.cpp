// The server's tool runner with stand-in tool bodies: whatever a call's body does (run out of memory, throw, end its
// thread through fatal(), park it at a noexcept frame), that call, the calls queued behind it and every later one
// are answered, and ping still is. And a call whose hand-over to the runner runs out of memory is answered too.
#include "app/mcp-server/server.h"
#include "app/mcp-server/tools.h"
#include "app/worker/request_channel.h"
#include "tests/support/failing_allocations.h"

#include "support/fatal.h"
#include "support/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>              // std::atomic_bool
#include <chrono>              // std::chrono
#include <algorithm>           // std::ranges::any_of
#include <condition_variable>  // std::condition_variable
#include <map>                 // std::map
#include <mutex>               // std::mutex
#include <new>                 // std::bad_alloc
#include <stdexcept>           // std::runtime_error
#include <string>              // std::string
#include <utility>             // std::exchange

namespace {

using json = nlohmann::json;

// What the server sent, by request id. Each answer is summed up as "ok", "error: <text>" (a tool error) or
// "protocol error: <message>".
class answers {
public:
    void add(const std::string & line) {
        const json message = json::parse(line);
        if (!message.contains("id")) {
            return;
        }
        std::string summary;
        if (message.contains("error")) {
            summary = "protocol error: " + message["error"]["message"].get<std::string>();
        } else if (message["result"].value("isError", false)) {
            summary = "error: " + message["result"]["content"][0]["text"].get<std::string>();
        } else {
            summary = "ok";
        }
        const std::lock_guard lock(mutex_);
        by_id_[message["id"].get<int>()].push_back(summary);
        arrived_.notify_all();
    }

    // The answers to `id`, once at least one has come or a minute has passed; none when nothing came.
    std::vector<std::string> to(int id) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return by_id_.contains(id); });
        return by_id_.contains(id) ? by_id_[id] : std::vector<std::string>{};
    }

private:
    std::mutex                              mutex_;
    std::condition_variable                 arrived_;
    std::map<int, std::vector<std::string>> by_id_;
};

std::string tool_call_line(int id, const std::string & image) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "find_objects"}, {"arguments", {{"image", image}, {"prompt", "cat"}}}}}}
        .dump();
}

std::string ping_line(int id) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump();
}

// The image that makes a stand-in misbehave; it waits for `go` first, so that calls can queue behind it.
const std::string misbehaving = "/misbehaves.png";
std::atomic_bool  go{false};

enum class misdeed { out_of_memory, exception, fatal, parks };

[[noreturn]] void fatal_inside_noexcept() noexcept {
    support::fatal("the stand-in tool parks");
}

template <misdeed what>
mcp::tool_result stand_in(mcp::worker_link &, const mcp::tool_call & call, const mcp::tool_context &) {
    if (call.arguments.at("image") == misbehaving) {
        go.wait(false);
        switch (what) {
        case misdeed::out_of_memory: throw std::bad_alloc();
        case misdeed::exception: throw std::runtime_error("the stand-in tool broke");
        case misdeed::fatal: support::fatal("the stand-in tool ends");
        case misdeed::parks: fatal_inside_noexcept();
        }
    }
    return mcp::tool_result{.is_error = false, .text = {}, .structured = {{"ok", true}}};
}

mcp::tool_result answers_ok(mcp::worker_link &, const mcp::tool_call &, const mcp::tool_context &) {
    return mcp::tool_result{.is_error = false, .text = {}, .structured = {{"ok", true}}};
}

// A result with arrays and objects in it, as find_objects answers, built member by member (the braced form would
// itself make and destroy values on the runner, see support::release_json).
mcp::tool_result answers_objects(mcp::worker_link &, const mcp::tool_call &, const mcp::tool_context &) {
    mcp::tool_result result{.is_error = false, .text = {}, .structured = json::object()};
    result.structured["objects"] = json::array();
    for (int k = 0; k < 3; ++k) {
        json & object   = result.structured["objects"].emplace_back(json::object());
        object["index"] = k;
        object["box"]   = json::array({1, 2, 3, 4});
    }
    return result;
}

using lines = std::vector<std::string>;

TEST(ToolRunner, AnswersEveryCallWhateverTheToolDoes) {
    const std::string stopped = "error: the tool runner has stopped; restart the MCP server";
    struct row {
        const char *   how;
        mcp::tool_body body;
        std::string    in_flight;  // the misbehaving call
        std::string    queued;     // a call handed over while it ran
        std::string    later;      // a call handed over after its answer
    };
    const row rows[] = {
        {"out of memory", &stand_in<misdeed::out_of_memory>, "error: out of memory", "ok", "ok"},
        {"an exception", &stand_in<misdeed::exception>, "error: internal error: the stand-in tool broke", "ok", "ok"},
        {"fatal()", &stand_in<misdeed::fatal>, stopped, stopped, stopped},
        {"fatal() parked at a noexcept frame", &stand_in<misdeed::parks>, stopped, stopped, stopped},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.how);
        go.store(false);
        // Leaked: a parked runner keeps using it.
        auto * sent   = new answers;
        auto * server = new mcp::mcp_server([sent](std::string line) { sent->add(line); }, r.body);
        server->handle_line(tool_call_line(1, misbehaving));
        server->handle_line(tool_call_line(2, "/queued.png"));
        go.store(true);
        go.notify_all();
        EXPECT_EQ(sent->to(1), lines{r.in_flight});
        EXPECT_EQ(sent->to(2), lines{r.queued});
        server->handle_line(tool_call_line(3, "/later.png"));
        EXPECT_EQ(sent->to(3), lines{r.later});
        server->handle_line(ping_line(4));
        EXPECT_EQ(sent->to(4), lines{"ok"});
    }
}

// Fails each larger allocation (a queue node, a message's text) in turn while calls are handed over and served:
// every call gets one answer, its result or "out of memory", and the reading side never sees the failure.
TEST(ToolRunner, AnswersACallWhoseHandOverRunsOutOfMemory) {
    auto * sent   = new answers;  // leaked: the runner outlives the test
    auto * server = new mcp::mcp_server([sent](std::string line) { sent->add(line); }, &answers_ok);
    server->handle_line(tool_call_line(0, "/first.png"));  // starts the runner before any allocation fails
    ASSERT_EQ(sent->to(0), lines{"ok"});
    constexpr int calls_per_round = 9;  // enough to need new nodes in the runner's queue
    int           next_id         = 1;
    int           out_of_memory   = 0;
    for (std::size_t n = 1; n < 64; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const int first = next_id;
        lines     requests;
        for (int k = 0; k < calls_per_round; ++k) {
            requests.push_back(tool_call_line(next_id++, "/photo.png"));
        }
        bool failed = false;
        {
            test_support::failing_allocation fail(n, 256);
            for (const std::string & request : requests) {
                EXPECT_NO_THROW(server->handle_line(request));
            }
            for (int id = first; id < next_id; ++id) {
                const lines got = sent->to(id);
                EXPECT_TRUE(got == lines{"ok"} || got == lines{"error: out of memory"}) << "call " << id;
                out_of_memory += got == lines{"error: out of memory"} ? 1 : 0;
            }
            failed = fail.happened();
        }
        if (!failed) {
            break;
        }
    }
    EXPECT_GT(out_of_memory, 0) << "no allocation that a call depends on failed";
    server->handle_line(ping_line(next_id));
    EXPECT_EQ(sent->to(next_id), lines{"ok"});
}

// The lines a server sent, kept as they come without allocating (the room is made beforehand), for a test that fails
// the allocations of the thread that sends them.
class raw_lines {
public:
    raw_lines() { lines_.reserve(4096); }

    void add(std::string line) {
        {
            const std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        arrived_.notify_all();
    }

    // Waits until an answer to `id` has come (the server writes "id" first).
    void wait_for(int id) {
        const std::string start = "{\"id\":" + std::to_string(id) + ",";
        std::unique_lock  lock(mutex_);
        arrived_.wait(lock, [&] {
            return std::ranges::any_of(lines_, [&](const std::string & line) { return line.starts_with(start); });
        });
    }

    std::vector<std::string> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex               mutex_;
    std::condition_variable  arrived_;
    std::vector<std::string> lines_;
};

// Fails each allocation of the runner in turn while it serves a call with a structured result: the call is answered
// once, with its result or "out of memory", and the runner serves the next call. The reading thread (this one) is
// left out. Running out of memory while the answer was made used to end the process: the JSON library's destructor
// allocates, and cannot throw.
TEST(ToolRunner, AnswersOnceWhicheverAllocationOfTheRunnerFails) {
    auto * sent   = new raw_lines;  // leaked: the runner outlives the test
    auto * server = new mcp::mcp_server([sent](std::string line) { sent->add(std::move(line)); }, &answers_objects);
    server->handle_line(tool_call_line(0, "/first.png"));  // starts the runner before any allocation fails
    sent->wait_for(0);
    int id = 1;
    for (std::size_t n = 1;; ++n, ++id) {
        const std::string request = tool_call_line(id, "/photo.png");
        bool              failed  = false;
        {
            test_support::failing_allocation fail(n, 1, {.arming_thread = true, .library = {}, .only_thread = {}});
            server->handle_line(request);
            sent->wait_for(id);
            failed = fail.happened();
        }
        if (!failed) {
            break;
        }
    }
    // The runner serves in order: once a later call is answered, every earlier answer has been sent.
    server->handle_line(tool_call_line(id + 1, "/last.png"));
    sent->wait_for(id + 1);
    answers summed;
    for (const std::string & line : sent->take()) {
        summed.add(line);
    }
    int out_of_memory = 0;
    for (int k = 0; k <= id + 1; ++k) {
        const lines got = summed.to(k);
        EXPECT_TRUE(got == lines{"ok"} || got == lines{"error: out of memory"})
            << "call " << k << " (allocation " << k << ")";
        out_of_memory += got == lines{"error: out of memory"} ? 1 : 0;
    }
    EXPECT_GT(out_of_memory, 0) << "no allocation of the runner failed";
    EXPECT_EQ(summed.to(id + 1), lines{"ok"});
}

// A receiver that ends for lack of memory hands back what was queued without needing any.
TEST(RequestChannel, HandsTheQueueOverWithoutAllocating) {
    auto [tx, rx] = app::worker::make_channel<std::string>();
    ASSERT_TRUE(tx.send("a call the receiver will never serve"));
    test_support::failing_allocation fail(1, 1);
    const auto                       queued = rx.close_and_take();
    EXPECT_FALSE(fail.happened());
    ASSERT_EQ(queued.size(), 1U);
    EXPECT_EQ(queued.front(), "a call the receiver will never serve");
    EXPECT_FALSE(tx.send("later"));
}

}  // namespace
