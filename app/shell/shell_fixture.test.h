// A shell running against temporary folders: a fake desktop host that records events, a usage recorder, and a
// worker stand-in that hands its request channel to the test.
#pragma once

#include "app/shell/dispatcher.h"
#include "app/shell/models.h"
#include "tests/support/event_log.h"
#include "tests/support/temp_folder.h"

#include <unistd.h>  // truncate

#include <condition_variable>  // std::condition_variable
#include <functional>          // std::function
#include <mutex>               // std::mutex
#include <string>              // std::string
#include <vector>              // std::vector

#include <gtest/gtest.h>

namespace app::shell::testing {

// Emitted events go to events_, while opened links and close answers share mutex_, so a test can
// read them while the shell still calls in from another thread. The folder members are public
// optionals: a test can point them elsewhere or empty them to play a host that has no such folder.
class fake_host final : public shell_host {
public:
    explicit fake_host(const std::filesystem::path & root)
        : config_(root / "config" / "com.ulvarnest.zorvik"),
          data_(root / "data" / "com.ulvarnest.zorvik"),
          config_base_(root / "config"),
          exe_dir_(root / "bin") {}

    std::expected<void, std::string> emit(std::string_view event, std::string_view json_text) override {
        // A hook that blocks here holds the emitting thread before the event is recorded, so a
        // test can look at the state in which the shell has decided to emit but nothing has been
        // seen yet.
        if (before_emit_) {
            before_emit_(event);
        }
        events_.record(event, json_text);
        return {};
    }
    // Built from data_ without a check, so data_ must hold a value when the cache folder is asked
    // for; the other folder getters pass an empty optional on.
    std::expected<std::filesystem::path, std::string> cache_dir() override { return *data_ / "cache"; }
    std::expected<void, std::string> write_clipboard_image(std::span<const std::uint8_t>, std::uint32_t,
                                                           std::uint32_t) override {
        return {};
    }
    // With root /tmp/t this answers from below /tmp/t/config and the local folder from below
    // /tmp/t/data, so a file written to the wrong one of the two shows up in a test.
    std::optional<std::filesystem::path> app_data_dir() override { return config_; }
    std::optional<std::filesystem::path> app_local_data_dir() override { return data_; }
    std::optional<std::filesystem::path> user_config_base() override { return config_base_; }
    std::optional<std::filesystem::path> executable_dir() override { return exe_dir_; }
    std::expected<void, std::string>     open_url(std::string_view url) override {
        std::lock_guard lock(mutex_);
        // Recorded before the failure switch is looked at, so opened() also lists the addresses
        // whose opening was refused.
        opened_.emplace_back(url);
        if (open_fails_) {
            return std::unexpected(std::string("no handler"));
        }
        return {};
    }
    std::string version_text() override { return "0.7.0"; }
    void        ask_before_close(bool ask) override {
        std::lock_guard lock(mutex_);
        close_calls_.push_back(ask ? "ask" : "no question");
    }
    std::expected<void, std::string> answer_close_request(bool close) override {
        std::lock_guard lock(mutex_);
        close_calls_.push_back(close ? "close" : "keep");
        return {};
    }

    std::optional<std::filesystem::path> config_;
    std::optional<std::filesystem::path> data_;
    std::optional<std::filesystem::path> config_base_;
    std::optional<std::filesystem::path> exe_dir_;
    // Makes open_url answer with an error. Set it before the command under test runs, since a test
    // writes it without taking mutex_.
    bool                                 open_fails_ = false;
    // Runs on the emitting thread before the event is recorded (set it before anything can emit).
    std::function<void(std::string_view event)> before_emit_;

    std::vector<test_support::recorded_event> events() const { return events_.events(); }
    // What the page told the window about closing, in order: "ask", "no question", "close", "keep".
    std::vector<std::string> close_calls() {
        // The copy is made under the lock, so the caller can walk it while further close calls
        // arrive.
        std::lock_guard lock(mutex_);
        return close_calls_;
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // Waits until an event with this name has arrived; returns its payload.
    std::string wait_for(std::string_view name) { return events_.wait_for(name); }

private:
    std::mutex               mutex_;
    test_support::event_log  events_;
    std::vector<std::string> opened_;
    std::vector<std::string> close_calls_;
};

// Usage events as text: "name", "name=value", "analytics=on|off|unset", "shutdown".
struct usage_log {
    std::mutex               mutex;
    std::vector<std::string> entries;
    // Hands the entries over and leaves the list empty, so a second call returns just what was
    // recorded since the first.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(entries, {});
    }
};

class usage_recorder final : public usage_sink {
public:
    // The shell owns the recorder through a unique_ptr, but the log is shared with the test, so
    // even a "shutdown" entry stays readable after the recorder is destroyed.
    explicit usage_recorder(std::shared_ptr<usage_log> log) : log_(std::move(log)) {}
    void track(std::string_view name) override { add(std::string(name)); }
    void track_value(std::string_view name, double value) override {
        // The cast drops the fraction, so 2.9 is logged as "name=2", and whole numbers appear
        // without the "2.000000" that to_string makes of a double.
        add(std::string(name) + "=" + std::to_string(static_cast<long long>(value)));
    }
    void set_analytics(std::optional<bool> on) override {
        // The empty case is tested first because *on may be read only when a value is present.
        add(std::string("analytics=") + (!on ? "unset" : *on ? "on" : "off"));
    }
    void shutdown() override { add("shutdown"); }

private:
    void add(std::string entry) {
        std::lock_guard lock(log_->mutex);
        log_->entries.push_back(std::move(entry));
    }
    std::shared_ptr<usage_log> log_;
};

// What the stand-in worker received at start.
struct worker_start {
    // Guards the hand-over of requests and config from the worker's thread to the test's.
    std::mutex                              mutex;
    std::condition_variable                 arrived;
    // Empty until the worker body has run and again after stop_worker(); start() waits for it to
    // hold a value.
    std::optional<worker::request_receiver> requests;
    std::optional<worker::EngineConfig>     config;
    std::filesystem::path                   telemetry_dir;
    // Empty both when telemetry was never started and when it was started with no choice made; the
    // version text tells the two apart if a version was passed.
    std::optional<bool>                     telemetry_analytics;
    std::string                             telemetry_version;
};

// Member order matters: shell is initialised through make_services(), which reads usage and
// worker, so both must be declared above it. Destruction runs backwards, so the shell goes before
// the temporary folder its paths point into.
struct shell_fixture : ::testing::Test {
    test_support::temp_folder     root;
    std::shared_ptr<fake_host>    host   = std::make_shared<fake_host>(root.path());
    std::shared_ptr<usage_log>    usage  = std::make_shared<usage_log>();
    std::shared_ptr<worker_start> worker = std::make_shared<worker_start>();
    shell_context                 shell{host, make_services(), {}};

    shell_services make_services() {
        shell_services services;
        // The lambdas capture copies of the shared pointers instead of the fixture, so they do not
        // depend on the fixture's address or lifetime.
        services.start_telemetry = [usage = usage, worker = worker](const std::filesystem::path & dir,
                                                                    std::optional<bool>           analytics,
                                                                    std::string_view              version) {
            worker->telemetry_dir       = dir;
            worker->telemetry_analytics = analytics;
            worker->telemetry_version   = std::string(version);
            return std::make_unique<usage_recorder>(usage);
        };
        // The body returns as soon as it has parked the receiving end. The channel stays open
        // because the receiver was moved out, so requests pile up unanswered until the test takes
        // them.
        services.worker_body = [worker = worker](worker::app_handle_ptr, worker::EngineConfig config,
                                                 worker::request_receiver requests, worker::SharedStatus) {
            std::lock_guard lock(worker->mutex);
            // Both members are filled under the lock that the waiter in start() needs, so whoever
            // sees the channel also sees the config.
            worker->requests = std::move(requests);
            worker->config   = std::move(config);
            worker->arrived.notify_all();
        };
        // Requests built on these two loopback addresses stay on this machine.
        services.api_base     = [] { return std::string("http://127.0.0.1:1"); };
        services.model_origin = "http://127.0.0.1:1";
        return services;
    }

    // Runs the set-up hook and waits until the stand-in worker holds its channel.
    void start() {
        setup_app(shell);
        std::unique_lock lock(worker->mutex);
        // The predicate covers a worker that stored its channel before the wait began, whose
        // notification is already past. There is no time limit: a set-up that never runs the
        // worker body leaves the test waiting.
        worker->arrived.wait(lock, [&] { return worker->requests.has_value(); });
    }

    // The next request the worker would take (call only after a command answered an id or a reload was sent).
    worker::Request next_request() { return *worker->requests->receive(); }

    // The worker thread ends: its receiving end is dropped.
    void stop_worker() {
        std::lock_guard lock(worker->mutex);
        worker->requests.reset();
    }

    // What one command did: handled is the dispatcher's return value, while ok and text come from
    // the reply callback and keep their starting values if it was not called.
    struct reply_seen {
        bool        handled = false;
        bool        ok      = false;
        std::string text;
    };
    reply_seen invoke(std::string_view name, std::optional<std::string> args = std::string("{}")) {
        // Shared with the callback, so a reply that is kept and called after this method has
        // returned still writes to live memory.
        auto result  = std::make_shared<reply_seen>();
        // Tells a command that has not answered from one that answered with an empty text.
        result->text = "<no reply>";
        const command_reply reply([result](bool ok, std::string text) {
            result->ok   = ok;
            result->text = std::move(text);
        });
        result->handled = invoke_handler(shell, name, args, reply);
        // A copy of the state at this moment; an answer that comes later does not reach it.
        return *result;
    }
};

// Every catalogue file complete (sparse) except the licence, which the test's server serves.
inline void make_models_but_license(const std::filesystem::path & folder) {
    std::filesystem::create_directories(folder);
    for (const auto & entry : model_catalogue) {
        if (entry.file_name != "LICENSE") {
            test_support::write_text(folder / entry.file_name, "");
            // Growing the empty file gives it the catalogue's size while taking almost no disk
            // space, and its bytes read as zeros. A failed assertion leaves just this helper, so
            // the calling test runs on unless it checks for the failure itself.
            ASSERT_EQ(::truncate((folder / entry.file_name).c_str(), static_cast<off_t>(entry.file_size)), 0);
        }
    }
}

}  // namespace app::shell::testing
