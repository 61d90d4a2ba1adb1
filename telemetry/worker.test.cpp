// The telemetry worker against real servers on 127.0.0.1, with its clock figures shrunk to milliseconds.
#include "worker.h"

#include "tests/support/loopback_servers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace telemetry::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using steady = std::chrono::steady_clock;
using test_support::http_server;
using test_support::read_text;
using test_support::scoped_env;
using test_support::silent_server;
using test_support::temp_folder;
using test_support::write_text;

constexpr const char * session_id = "0123456789abcdef";

std::vector<std::string> event_names(const std::string & body) {
    std::vector<std::string> names;
    const json               parsed = json::parse(body);
    for (const auto & e : parsed.at("events")) {
        names.push_back(e.at("e").get<std::string>());
    }
    return names;
}

// Polls until `done` holds. Only the checks whose deadline is the behaviour measure time; every other wait lasts as
// long as a busy machine makes it, with ctest's limit as the backstop.
void wait_until(const std::function<bool()> & done) {
    while (!done()) {
        std::this_thread::sleep_for(5ms);
    }
}

class Worker : public ::testing::Test {
protected:
    void TearDown() override {
        if (channel_) {
            channel_->send(message::Shutdown{});
            wait_until([&] { return channel_->is_receiver_closed(); });
        }
    }

    // queue_first sends messages before the worker runs, so that it finds them all waiting at once.
    void start(const std::string & base, bool enabled, worker_timing timing = {20ms, 60000ms, 2000ms},
               const std::function<void()> & queue_first = {}) {
        env_.set("ULVARNEST_API_BASE", base);
        channel_ = std::make_shared<channel>();
        if (queue_first) {
            queue_first();
        }
        worker_args args{channel_, dir_, "zorvik", "1.2.3", enabled, session_id, steady::now(), timing};
        ASSERT_TRUE(start_worker_thread(std::move(args)));
    }
    void track(const std::string & name, std::optional<double> d = {}) {
        channel_->send(message::Track{Event{name, d, session_id, 1}});
    }
    void set_enabled(bool on) { channel_->send(message::SetEnabled{on}); }
    // Sends Shutdown and waits for the worker's exit steps to end.
    void stop() {
        channel_->send(message::Shutdown{});
        wait_until([&] { return channel_->is_receiver_closed(); });
    }
    [[nodiscard]] fs::path file(const char * name) const { return dir_ / name; }

    temp_folder              root_;
    fs::path                 dir_ = root_.path() / "data";  // the worker makes it when it first writes
    scoped_env               env_;
    std::shared_ptr<channel> channel_;
};

// The batch window's clock, moved by the test alone, so that whether a batch left by its count or by its window
// does not hang on how fast the machine runs. The worker reads it when it examines the window (once per turn of its
// loop while events wait, every receive_wait at most) and when it starts the window anew after an upload: two reads
// after a step are the window examined after it and, had that examination made an upload, the read after it.
struct hand_clock {
    static inline std::atomic<steady::rep> ticks{0};
    static inline std::atomic<std::size_t> reads{0};

    // Counted before the time is read: a read counted after a move sees the move.
    static steady::time_point now() {
        reads.fetch_add(1);
        return steady::time_point(steady::duration(ticks.load()));
    }
    static void move(std::chrono::milliseconds by) { ticks.fetch_add(steady::duration(by).count()); }
    // Waits until the worker has read the clock twice more, or until `done` holds.
    static void wait_two_reads(const std::function<bool()> & done = [] { return false; }) {
        const std::size_t from = reads.load();
        wait_until([&] { return reads.load() >= from + 2 || done(); });
    }
};

TEST_F(Worker, SendsABatchAtTheTwentiethEventOrOnceTheWindowHasPassed) {
    // The clock's reads when each upload came: the worker is in the upload then, and its next read starts the window
    // anew, which must come before the clock moves on.
    std::mutex               mutex;
    std::vector<std::size_t> reads_at_upload;
    http_server              server([&](const httplib::Request &, httplib::Response & response) {
        {
            const std::lock_guard lock(mutex);
            reads_at_upload.push_back(hand_clock::reads.load());
        }
        response.set_content("{}", "application/json");
    });
    const auto               uploads = [&] {
        const std::lock_guard lock(mutex);
        return reads_at_upload.size();
    };
    const auto window_begun_after = [&](std::size_t upload) {
        wait_until([&] {
            const std::lock_guard lock(mutex);
            return reads_at_upload.size() >= upload && hand_clock::reads.load() > reads_at_upload[upload - 1];
        });
    };
    const auto sent = [&](std::size_t upload) {
        return event_names(server.requests_to("/api/telemetry").at(upload - 1).body);
    };
    start(server.origin(), true, {20ms, 1500ms, 2000ms, &hand_clock::now});

    // The clock stands still: the first batch leaves by its count, and holds the 19 events that waited.
    for (int i = 0; i < 20; ++i) {
        track("e" + std::to_string(i));
    }
    window_begun_after(1);
    EXPECT_EQ(sent(1).size(), 20u);

    // One event waits for the window that began with the last upload, to the millisecond.
    track("single");
    hand_clock::wait_two_reads();
    hand_clock::move(1499ms);
    hand_clock::wait_two_reads();
    EXPECT_EQ(uploads(), 1u) << "the event left before the window's end";
    hand_clock::move(1ms);
    hand_clock::wait_two_reads([&] { return uploads() >= 2; });
    ASSERT_EQ(uploads(), 2u) << "the event did not leave at the window's end";
    EXPECT_EQ(sent(2), std::vector<std::string>{"single"});
    window_begun_after(2);

    // After a quiet period longer than the window, an event leaves as soon as the window is examined.
    hand_clock::move(1700ms);
    track("after quiet");
    hand_clock::wait_two_reads([&] { return uploads() >= 3; });
    ASSERT_EQ(uploads(), 3u) << "it waited for another window";
    EXPECT_EQ(sent(3), std::vector<std::string>{"after quiet"});
}

TEST_F(Worker, UploadBodyCarriesTheStoredInstallId) {
    http_server server;
    start(server.origin(), true);
    track("batch_run", 4.0);
    stop();
    const auto uploads = server.requests_to("/api/telemetry");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].content_type, "application/json");
    const json        body = json::parse(uploads[0].body);
    const std::string id   = read_text(file("telemetry-id"));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(body.at("installId"), id);
    EXPECT_EQ(body.at("app"), "zorvik");
    EXPECT_EQ(body.at("os"), "linux");
    EXPECT_EQ(body.at("version"), "1.2.3");
    ASSERT_EQ(body.at("events").size(), 2u);
    EXPECT_EQ(body.at("events")[0], json::parse(R"({"d":4.0,"e":"batch_run","s":"0123456789abcdef","t":1})"));
    const json & close = body.at("events")[1];
    EXPECT_EQ(close.at("e"), "app_close");
    EXPECT_TRUE(close.at("d").is_number_float());
    EXPECT_EQ(close.at("s"), session_id);
    EXPECT_FALSE(fs::exists(file("telemetry-queue.jsonl"))) << "nothing is left unsent";
}

TEST_F(Worker, InstallIdIsKeptWhenValidAndReplacedOtherwise) {
    struct row {
        const char * name;
        const char * stored;
        const char * sent;  // nullptr: a new random id
    };
    const row rows[] = {
        {"upper case is sent lower-cased", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef"},
        {"white space is trimmed", "  abcdef0123456789\n", "abcdef0123456789"},
        {"fifteen digits are too few", "0123456789abcde", nullptr},
        {"a dash is no hex digit", "0123456789abcdef-0123456789abcde", nullptr},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        http_server server;
        write_text(file("telemetry-id"), r.stored);
        start(server.origin(), true);
        stop();
        const auto uploads = server.requests_to("/api/telemetry");
        ASSERT_EQ(uploads.size(), 1u);
        const std::string sent = json::parse(uploads[0].body).at("installId");
        if (r.sent != nullptr) {
            EXPECT_EQ(sent, r.sent);
            EXPECT_EQ(read_text(file("telemetry-id")), r.stored) << "a valid file is never rewritten";
        } else {
            EXPECT_EQ(sent.size(), 32u);
            EXPECT_EQ(read_text(file("telemetry-id")), sent);
        }
        channel_.reset();
        fs::remove_all(dir_);
    }
}

TEST_F(Worker, FailingEndpointKeepsTheNewestFiveHundredAndRetriesWhileTwentyWait) {
    http_server server;
    server.status = 500;
    std::string lines;
    for (int i = 0; i < 600; ++i) {
        lines += R"({"e":"e)" + std::to_string(i) + R"(","t":1})" + (i % 2 ? "\r\n" : "\n");
        if (i == 300) {
            lines += "{broken\n";
        }
    }
    write_text(file("telemetry-queue.jsonl"), lines);
    start(server.origin(), true);
    // 600 queued at start: the first time-out brings an attempt, every later one another.
    server.wait_for("/api/telemetry", 3);
    EXPECT_FALSE(fs::exists(file("telemetry-queue.jsonl"))) << "the queue file is deleted at start";
    const auto uploads = server.requests_to("/api/telemetry");
    const auto first   = event_names(uploads[0].body);
    ASSERT_EQ(first.size(), 600u);
    EXPECT_EQ(first.front(), "e0");
    const auto second = event_names(uploads[1].body);
    ASSERT_EQ(second.size(), 500u);
    EXPECT_EQ(second.front(), "e100");
    EXPECT_EQ(second.back(), "e599");

    stop();
    const std::vector<Event> saved = events_from_queue_file(read_text(file("telemetry-queue.jsonl")));
    ASSERT_EQ(saved.size(), 500u);
    EXPECT_EQ(saved.front().e, "e101");
    EXPECT_EQ(saved.back().e, "app_close");
    EXPECT_TRUE(saved.back().d.has_value());
}

TEST_F(Worker, CrashReportLeftByTheLastRunIsSentAtStart) {
    const std::string report = R"({"message":"m","location":"a.cpp:1:2","thread":"worker","backtrace":"bt"})";
    struct row {
        const char * name;
        std::string  file;
        int          status;  // 0: the connection is dropped without an answer
        bool         uploaded;
        bool         file_stays;
    };
    const row rows[] = {
        {"answered 200", report, 200, true, false},
        {"answered 404: still consumed", report, 404, true, false},
        {"not json: deleted unsent", "garbage", 200, false, false},
        {"a field missing: deleted unsent", R"({"message":"m"})", 200, false, false},
        {"no answer: kept for the next start", report, 0, false, true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        http_server server;
        server.status = r.status;
        silent_server dropping(silent_server::mode::drop);
        write_text(file("crash-pending.json"), r.file);
        start(r.status == 0 ? dropping.origin() : server.origin(), true);
        stop();
        const auto crashes = server.requests_to("/api/crash");
        ASSERT_EQ(crashes.size(), r.uploaded ? 1u : 0u);
        if (r.uploaded) {
            const std::string id = read_text(file("telemetry-id"));
            EXPECT_EQ(crashes[0].body, R"({"app":"zorvik","backtrace":"bt","installId":")" + id +
                                           R"(","location":"a.cpp:1:2","message":"m","os":"linux",)"
                                           R"("thread":"worker","version":"1.2.3"})");
        }
        if (r.status == 0) {
            EXPECT_GE(dropping.accepted.load(), 1);
        }
        EXPECT_EQ(fs::exists(file("crash-pending.json")), r.file_stays);
        channel_.reset();
        fs::remove_all(dir_);
    }
}

TEST_F(Worker, DisabledAtStartKeepsTheIdDeletesTheQueueUnreadAndLeavesTheCrashFile) {
    http_server server;
    write_text(file("telemetry-queue.jsonl"), "{\"e\":\"old\"}\n");
    write_text(file("crash-pending.json"), R"(["m","l","t","b"])");
    start(server.origin(), false);
    track("ignored");
    stop();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read_text(file("telemetry-id")).size(), 32u);
    EXPECT_FALSE(fs::exists(file("telemetry-queue.jsonl")));
    EXPECT_EQ(read_text(file("crash-pending.json")), R"(["m","l","t","b"])");
}

TEST_F(Worker, SwitchingOffUploadsOnceThenForgetsAndSwitchingOnQueuesAnEvent) {
    http_server server;
    server.status = 503;
    start(server.origin(), true);
    for (int i = 0; i < 5; ++i) {
        track("e" + std::to_string(i));
    }
    wait_until([&] { return fs::exists(file("telemetry-id")); });
    write_text(file("crash-pending.json"), R"(["m","l","t","b"])");
    write_text(file("telemetry-queue.jsonl"), "{\"e\":\"x\"}\n");
    set_enabled(false);
    server.wait_for("/api/telemetry", 1);
    EXPECT_EQ(event_names(server.requests_to("/api/telemetry")[0].body),
              (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "analytics_off"}));
    wait_until([&] { return !fs::exists(file("crash-pending.json")); });
    EXPECT_FALSE(fs::exists(file("telemetry-queue.jsonl")));

    track("while off");
    server.status = 200;
    set_enabled(true);
    track("back on");
    stop();
    const auto uploads = server.requests_to("/api/telemetry");
    ASSERT_EQ(uploads.size(), 2u) << "the failed events were dropped, not retried";
    EXPECT_EQ(event_names(uploads[1].body), (std::vector<std::string>{"analytics_on", "back on", "app_close"}));
}

TEST_F(Worker, SwitchingOffWithTheExitAlreadyQueuedStillUploadsOnce) {
    http_server server;
    start(server.origin(), true, {20ms, 60000ms, 2000ms}, [&] {
        for (int i = 0; i < 3; ++i) {
            track("e" + std::to_string(i));
        }
        set_enabled(false);
        channel_->send(message::Shutdown{});
    });
    wait_until([&] { return channel_->is_receiver_closed(); });
    const auto uploads = server.requests_to("/api/telemetry");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(event_names(uploads[0].body), (std::vector<std::string>{"e0", "e1", "e2", "analytics_off"}));
    EXPECT_FALSE(fs::exists(file("telemetry-queue.jsonl")));
}

TEST_F(Worker, ShutdownWithTheEndpointDownSavesTheQueueWithAppCloseLast) {
    silent_server dropping(silent_server::mode::drop);
    start(dropping.origin(), true);
    track("a");
    track("b", std::nan(""));
    stop();
    const std::string        text  = read_text(file("telemetry-queue.jsonl"));
    const std::vector<Event> saved = events_from_queue_file(text);
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].e, "a");
    EXPECT_NE(text.find(R"({"e":"b","d":null,"s":"0123456789abcdef","t":1})"), std::string::npos);
    EXPECT_EQ(saved[2].e, "app_close");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(Worker, BasesThatGiveNoAnswerKeepTheEventsQueued) {
    struct row {
        const char * name;
        const char * base;
    };
    const row rows[] = {
        {"empty base: bare paths", ""},
        {"not http", "file:///tmp"},
        {"nothing listens", "http://127.0.0.1:1"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        start(r.base, true);
        track("a");
        stop();
        const auto saved = events_from_queue_file(read_text(file("telemetry-queue.jsonl")));
        ASSERT_EQ(saved.size(), 2u);
        EXPECT_EQ(saved[1].e, "app_close");
        channel_.reset();
        fs::remove_all(dir_);
    }
}

TEST_F(Worker, AnEndpointThatNeverAnswersBlocksNeitherCallersNorTheSavedQueue) {
    silent_server hanging(silent_server::mode::hold);
    start(hanging.origin(), true, {20ms, 60000ms, 1500ms});
    for (int i = 0; i < 25; ++i) {
        track("e" + std::to_string(i));  // the 20th starts an upload that hangs
    }
    // The worker is stuck in its upload; recording goes on without waiting, and the channel stays bounded.
    const auto  before     = steady::now();
    std::size_t n_accepted = 0;
    for (std::size_t i = 0; i < channel::max_waiting_tracks + 100; ++i) {
        n_accepted += channel_->send(message::Track{Event{"flood", {}, session_id, 1}}) ? 1 : 0;
    }
    EXPECT_LT(steady::now() - before, 1000ms);
    EXPECT_LE(n_accepted, channel::max_waiting_tracks);
    EXPECT_TRUE(channel_->send(message::Shutdown{})) << "control messages always get through";
    // Within the 400 ms that the program waits at exit, the queue is on disk although no upload finished.
    wait_until([&] { return fs::exists(file("telemetry-queue.jsonl")); });
    wait_until([&] { return channel_->is_receiver_closed(); });
    const auto saved = events_from_queue_file(read_text(file("telemetry-queue.jsonl")));
    EXPECT_GE(saved.size(), 26u);
    EXPECT_LE(saved.size(), max_queued_events);
    EXPECT_EQ(saved.back().e, "app_close");
}

TEST_F(Worker, AStatusLineCountsAsAnAnswerAndAnEndlessBodyIsNotAwaited) {
    silent_server trickling(silent_server::mode::trickle);
    start(trickling.origin(), true, {20ms, 60000ms, 5000ms});
    track("a");
    const auto before = steady::now();
    stop();
    EXPECT_LT(steady::now() - before, 2000ms) << "the body is never read";
    EXPECT_EQ(trickling.accepted.load(), 1);
    EXPECT_FALSE(fs::exists(file("telemetry-queue.jsonl"))) << "a 200 answer empties the queue";
}

TEST_F(Worker, ExitStepsSaveTheQueueBeforeTheLastUpload) {
    silent_server hanging(silent_server::mode::hold);
    start(hanging.origin(), true, {20ms, 60000ms, 5000ms});
    track("a");
    const auto sent = steady::now();
    channel_->send(message::Shutdown{});
    wait_until([&] { return fs::exists(file("telemetry-queue.jsonl")); });
    EXPECT_LT(steady::now() - sent, 400ms);
    EXPECT_FALSE(channel_->is_receiver_closed()) << "the upload is still hanging";
    const auto saved = events_from_queue_file(read_text(file("telemetry-queue.jsonl")));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].e, "app_close");
}

TEST_F(Worker, WithoutADataFolderNothingIsWritten) {
    silent_server  dropping(silent_server::mode::drop);
    const fs::path work = dir_ / "cwd";
    fs::create_directories(work);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(work);
    const fs::path keep = dir_;
    dir_.clear();
    start(dropping.origin(), true);
    track("a");
    stop();
    dir_ = keep;
    fs::current_path(old_cwd);
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_GE(dropping.accepted.load(), 1) << "uploads are still tried";
}

}  // namespace
}  // namespace telemetry::detail
