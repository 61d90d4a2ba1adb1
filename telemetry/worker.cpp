// The telemetry worker. One thread owns all of its state; it meets the rest of the program only through the
// channel. File errors are ignored at each step.
#include "worker.h"

#include "http_client.h"
#include "random_id.h"
#include "telemetry.h"

#include "support/fatal.h"
#include "support/text.h"
#include "support/thread.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>


namespace telemetry::detail {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

static std::optional<std::string> read_file(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return contents;
}

// Writes through a temporary file and a rename, so a process that ends mid-write leaves the old file or the new.
static bool write_file_atomically(const fs::path & path, std::string_view data) {
    fs::path temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    return !ec;
}

static void remove_file(const std::optional<fs::path> & path) {
    if (path) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

static bool is_valid_install_id(std::string_view id) {
    if (id.size() < 16) {
        return false;
    }
    for (const char c : id) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

static std::uint64_t whole_ms_since(steady::time_point start) {
    const auto now = steady::now();
    if (now < start) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

static double exact_ms_since(steady::time_point start) {
    const auto now = steady::now();
    if (now < start) {
        return 0.0;
    }
    return std::chrono::duration<double, std::milli>(now - start).count();
}

namespace {

class telemetry_worker {
public:
    telemetry_worker(worker_args args, http_client client)
        : args_(std::move(args)), client_(std::move(client)), enabled_(args_.enabled) {}

    void start_up();
    void run_loop();
    void exit_steps();

private:
    [[nodiscard]] std::optional<fs::path> file(const char * name) const {
        if (args_.data_dir.empty()) {
            return std::nullopt;
        }
        return args_.data_dir / name;
    }
    [[nodiscard]] Event worker_event(const char * name) const {
        return Event{name, std::nullopt, args_.session, whole_ms_since(args_.start)};
    }
    void load_install_id();
    void load_queue_file();
    void send_pending_crash_report();
    void set_enabled(bool value);
    // Keeps the newest max_queued_events.
    void trim_queue();
    bool save_queue();
    // One upload attempt of the whole queue; true when it was accepted.
    bool flush();

    worker_args        args_;
    http_client        client_;
    upload_identity    who_;
    std::string        events_url_;
    std::string        crash_url_;
    std::vector<Event> queue_;
    bool               enabled_;
};

void telemetry_worker::start_up() {
    const std::string base = api_base();
    events_url_            = base + "/api/telemetry";
    crash_url_             = base + "/api/crash";
    who_.app               = args_.app;
    who_.version           = args_.version;
    who_.os                = "linux";
    load_install_id();
    if (enabled_) {
        load_queue_file();
        send_pending_crash_report();
    }
    remove_file(file("telemetry-queue.jsonl"));
}

void telemetry_worker::load_install_id() {
    const std::optional<fs::path> path = file("telemetry-id");
    if (path) {
        if (const std::optional<std::string> text = read_file(*path)) {
            const std::string_view id = support::trim_white_space(*text);
            if (is_valid_install_id(id)) {
                who_.install_id = std::string(id);
                for (char & c : who_.install_id) {
                    c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
                }
                return;
            }
        }
    }
    who_.install_id = random_hex_id(16);
    if (path) {
        std::error_code ec;
        fs::create_directories(args_.data_dir, ec);
        write_file_atomically(*path, who_.install_id);
    }
}

void telemetry_worker::load_queue_file() {
    const std::optional<fs::path> path = file("telemetry-queue.jsonl");
    if (!path) {
        return;
    }
    const std::optional<std::string> text = read_file(*path);
    if (!text || !support::is_valid_utf8(*text)) {
        return;
    }
    queue_ = events_from_queue_file(*text);
}

void telemetry_worker::send_pending_crash_report() {
    const std::optional<fs::path> path = file("crash-pending.json");
    if (!path) {
        return;
    }
    const std::optional<std::string> text = read_file(*path);
    if (!text) {
        return;
    }
    const std::optional<CrashReport> report = crash_report_from_json(*text);
    if (!report) {
        remove_file(path);
        return;
    }
    // Any answer consumes the report; without one it waits for the next start.
    if (client_.post_json(crash_url_, crash_body(who_, *report))) {
        remove_file(path);
    }
}

bool telemetry_worker::flush() {
    if (queue_.empty() || !enabled_) {
        return false;
    }
    const std::optional<long> status   = client_.post_json(events_url_, events_body(who_, queue_));
    const bool                accepted = status && *status >= 200 && *status <= 299;
    if (accepted) {
        queue_.clear();
    }
    trim_queue();
    return accepted;
}

void telemetry_worker::trim_queue() {
    if (queue_.size() > max_queued_events) {
        queue_.erase(queue_.begin(), queue_.end() - static_cast<std::ptrdiff_t>(max_queued_events));
    }
}

void telemetry_worker::set_enabled(bool value) {
    if (value == enabled_) {
        if (!value) {
            queue_.clear();
            remove_file(file("telemetry-queue.jsonl"));
            remove_file(file("crash-pending.json"));
        }
        return;
    }
    if (value) {
        enabled_ = true;
        queue_.push_back(worker_event("analytics_on"));
        return;
    }
    // Even with the exit already queued this upload goes out: once analytics is off the exit steps send nothing,
    // so the events waiting and "analytics_off" would otherwise be dropped unsent.
    queue_.push_back(worker_event("analytics_off"));
    flush();
    enabled_ = false;
    queue_.clear();
    remove_file(file("telemetry-queue.jsonl"));
    remove_file(file("crash-pending.json"));
}

void telemetry_worker::run_loop() {
    const auto       window_clock = args_.timing.window_clock;
    auto             window_start = window_clock();
    TelemetryMessage message;
    for (;;) {
        // The wait for a message is on the real clock whatever clock the window is read on: it only bounds how long
        // the window goes unexamined.
        const auto status = args_.rx->receive_until(steady::now() + args_.timing.receive_wait, message);
        if (status == channel::receive_status::disconnected) {
            return;
        }
        // Once the program is closing, no upload may stand between the messages still waiting and the exit
        // steps: with a failing endpoint every message would otherwise bring its own attempt of up to 10 s while
        // the program gives the worker only 400 ms. The exit steps make the last attempt, or, when analytics is
        // switched off, that switch does.
        const bool closing = args_.rx->is_closing();
        if (status == channel::receive_status::message) {
            if (auto * track = std::get_if<message::Track>(&message)) {
                if (enabled_) {
                    queue_.push_back(std::move(track->event));
                }
            } else if (const auto * set = std::get_if<message::SetEnabled>(&message)) {
                set_enabled(set->enabled);
            } else {
                return;
            }
        }
        if (closing) {
            trim_queue();
            continue;
        }
        if (queue_.size() >= batch_size) {
            flush();
            window_start = window_clock();
            continue;
        }
        if (!queue_.empty() && window_clock() - window_start >= args_.timing.batch_window) {
            flush();
            window_start = window_clock();
        }
    }
}

bool telemetry_worker::save_queue() {
    const std::optional<fs::path> path = file("telemetry-queue.jsonl");
    if (!path) {
        return false;
    }
    std::string lines;
    for (const Event & event : queue_) {
        lines += event_to_queue_line(event);
        lines += '\n';
    }
    return write_file_atomically(*path, lines);
}

void telemetry_worker::exit_steps() {
    if (!enabled_) {
        return;
    }
    Event close = worker_event("app_close");
    close.d     = exact_ms_since(args_.start);
    queue_.push_back(std::move(close));
    // Saved before the last upload, not after: the process ends 400 ms after shutdown, and an endpoint that never
    // answers would otherwise take every queued event with it.
    save_queue();
    if (flush()) {
        remove_file(file("telemetry-queue.jsonl"));
        return;
    }
    save_queue();  // the cap may have dropped the oldest events
}

// Closes the receiving end however the worker ends, fatal() included, so senders stop queueing.
struct receiver_guard {
    std::shared_ptr<channel> rx;
    ~receiver_guard() { rx->close_receiver(); }
};

}  // namespace

void run_telemetry_worker(worker_args args) {
    const receiver_guard       guard{args.rx};
    std::optional<http_client> client = http_client::make(args.timing.http_timeout);
    if (!client) {
        client = http_client::make(std::chrono::seconds(30));
    }
    if (!client) {
        support::fatal("could not build the telemetry HTTP client");
    }
    telemetry_worker worker(std::move(args), std::move(*client));
    worker.start_up();
    worker.run_loop();
    worker.exit_steps();
}

bool start_worker_thread(worker_args args) noexcept {
    const std::shared_ptr<channel> rx = args.rx;
    try {
        support::ensure_curl_initialised();
        auto body    = [args = std::move(args)]() mutable { run_telemetry_worker(std::move(args)); };
        auto started = support::spawn_detached("telemetry", 2 * 1024 * 1024, std::move(body));
        if (started) {
            return true;
        }
    } catch (...) {
    }
    rx->close_receiver();
    return false;
}

}  // namespace telemetry::detail
