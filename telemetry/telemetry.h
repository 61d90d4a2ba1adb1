// Anonymous usage statistics and crash reports.
//
// init() applies the user's setting and the external opt-outs, installs the crash reporter and starts the thread
// "telemetry", which keeps the install id, uploads usage events in batches to the maker's API and sends the crash
// report that a fatal failure left behind in the previous run. The handle only puts small messages on an unbounded
// channel: no call waits for the network, and only shutdown() waits, a fixed 400 ms.
//
//     int main() {
//         telemetry::global_init();                      // first, before any thread exists
//         telemetry::Telemetry t = telemetry::init(data_dir, settings.analytics, "0.7.0");
//         t.track("app_open");
//         t.track_value("batch_run", 12.0);
//         t.shutdown();                                  // at exit: waits 400 ms, joins nothing
//     }
#pragma once

#include <chrono>       // std::chrono::steady_clock
#include <filesystem>   // std::filesystem::path
#include <memory>       // std::shared_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace telemetry {

namespace detail {
class channel;
struct handle_access;
}  // namespace detail

// Initialises the HTTP library for the whole process. Call it at the top of main, before any thread starts;
// init() calls it too (harmless when already done). Never fails towards the caller.
void global_init() noexcept;

// The handle that records usage events. One per process, made by init(); movable, not copyable. Every operation may
// be called from any thread, never blocks (except shutdown) and never reports a failure. Destroying the handle
// ends the worker as shutdown() would, without the wait.
class Telemetry {
public:
    Telemetry(Telemetry && other) noexcept;
    Telemetry & operator=(Telemetry && other) noexcept;
    Telemetry(const Telemetry &)             = delete;
    Telemetry & operator=(const Telemetry &) = delete;
    ~Telemetry();

    // Records the event `name` (with the value `value`). Dropped silently while analytics is off or once the
    // worker has ended.
    void track(std::string_view name) const noexcept;
    void track_value(std::string_view name, double value) const noexcept;

    // Switches analytics (and crash reporting) while the program runs; nullopt counts as on. While an external
    // opt-out is in force this always switches off. Call it before the new settings are saved.
    void set_analytics(std::optional<bool> analytics) const noexcept;

    // Tells the worker that the application is closing, then sleeps 400 ms on the calling thread. The worker
    // records "app_close", uploads and saves what is left as far as it gets; it is not joined.
    void shutdown() const noexcept;

    // The session id of this run: 16 lower-case hexadecimal digits.
    [[nodiscard]] const std::string & session() const noexcept;

private:
    friend struct detail::handle_access;
    Telemetry(std::shared_ptr<detail::channel> tx, std::chrono::steady_clock::time_point start,
              std::shared_ptr<const std::string> session) noexcept;

    std::shared_ptr<detail::channel>      tx_;
    std::chrono::steady_clock::time_point start_;
    std::shared_ptr<const std::string>    session_;
};

// Starts telemetry for this process; call once, on the main thread, before any other operation here.
// `app_data_dir` is the per-user config folder of the program ($XDG_CONFIG_HOME/com.ulvarnest.zorvik), or an empty
// path when it cannot be resolved: then nothing is written to disk at all (no install id, queue or crash report).
// `analytics` is the user's setting (nullopt counts as on); `version` is the program's version text.
// Never fails: without a worker thread the handle still works and its messages reach nobody.
[[nodiscard]] Telemetry init(const std::filesystem::path & app_data_dir, std::optional<bool> analytics,
                             std::string_view version);

// The base address of the maker's API, read anew at every call: $ULVARNEST_API_BASE exactly as set (even empty)
// when it is valid UTF-8, else "https://" followed by the built-in host. Callers append "/api/...".
[[nodiscard]] std::string api_base();

}  // namespace telemetry
