// The Telemetry handle, init() and api_base().
#include "telemetry.h"

#include "channel.h"
#include "crash_report.h"
#include "http_client.h"
#include "opt_out.h"
#include "process_state.h"
#include "random_id.h"
#include "telemetry_impl.h"
#include "support/text.h"

#include <cstdlib>
#include <thread>

#ifndef ZORVIK_API_HOST
// Connects the application to the telemetry worker. init_with() settles whether analytics may run,
// publishes the process-wide state, and starts the worker on a channel that it shares with the
// returned handle. From then on the handle turns calls into messages on that channel, and giving
// up the handle closes the sending side. A moved-from handle has no channel: its calls send
// nothing.
#define ZORVIK_API_HOST "ulvarnest.example"
#endif

namespace telemetry {

namespace detail {

// A friend of Telemetry, so that init_with() can reach the private constructor.
struct handle_access {
    static Telemetry make(std::shared_ptr<channel> tx, std::chrono::steady_clock::time_point start,
                          std::shared_ptr<const std::string> session) {
        return Telemetry(std::move(tx), start, std::move(session));
    }
};

Telemetry init_with(const init_options & options) {
    // Has to come before `enabled` is worked out, which reads the block. The block also outlives
    // this call: set_analytics() checks it again later.
    if (check_external_opt_out(options.app_data_dir)) {
        block_analytics();
    }
    const bool enabled = options.analytics.value_or(true) && !analytics_blocked();
    // Folder and switch are stored before the reporter is installed, so a failure right afterwards
    // finds both in place.
    store_telemetry_data_dir(options.app_data_dir);
    set_crash_reports_enabled(enabled);
    install_crash_reporter();
    auto        tx      = std::make_shared<channel>();
    // 8 bytes give the 16 hexadecimal digits that session() promises.
    auto        session = std::make_shared<const std::string>(random_hex_id(8));
    const auto  start   = std::chrono::steady_clock::now();
    worker_args args;
    args.rx       = tx;
    args.data_dir = options.app_data_dir;
    args.app      = "zorvik";
    args.version  = options.version;
    args.enabled  = enabled;
    args.session  = *session;
    args.start    = start;
    args.timing   = options.timing;
    // A worker that cannot start is ignored: the handle still works and its messages reach nobody.
    start_worker_thread(std::move(args));
    return handle_access::make(std::move(tx), start, std::move(session));
}

}  // namespace detail

void global_init() noexcept {
    support::ensure_curl_initialised();
}

Telemetry::Telemetry(std::shared_ptr<detail::channel> tx, std::chrono::steady_clock::time_point start,
                     std::shared_ptr<const std::string> session) noexcept
    : tx_(std::move(tx)), start_(start), session_(std::move(session)) {}

Telemetry::Telemetry(Telemetry && other) noexcept = default;

Telemetry & Telemetry::operator=(Telemetry && other) noexcept {
    // Without this check, assigning a handle to itself would close the channel it goes on using.
    if (this != &other) {
        if (tx_) {
            tx_->close_sender();
        }
        tx_      = std::move(other.tx_);
        start_   = other.start_;
        session_ = std::move(other.session_);
    }
    return *this;
}

Telemetry::~Telemetry() {
    if (tx_) {
        tx_->close_sender();
    }
}

static std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    // A negative difference cast to an unsigned type would become a huge number. Otherwise parts
    // of a millisecond are cut off: 150.9 ms gives 150.
    if (now < start) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void Telemetry::track(std::string_view name) const noexcept {
    if (!tx_) {
        return;
    }
    try {
        // The session can be read without a check: it is set and moved together with the channel,
        // which was tested above.
        tx_->send(message::Track{Event{std::string(name), std::nullopt, *session_, whole_ms_since(start_)}});
    } catch (...) {
        // Out of memory while recording an event: the event is lost, the caller goes on.
    }
}

void Telemetry::track_value(std::string_view name, double value) const noexcept {
    if (!tx_) {
        return;
    }
    try {
        tx_->send(message::Track{Event{std::string(name), value, *session_, whole_ms_since(start_)}});
    } catch (...) {
    }
}

void Telemetry::set_analytics(std::optional<bool> analytics) const noexcept {
    const bool enabled = analytics.value_or(true) && !detail::analytics_blocked();
    // Set directly rather than through the worker, so the crash hook obeys at once, even while
    // earlier messages are still queued.
    detail::set_crash_reports_enabled(enabled);
    if (!tx_) {
        return;
    }
    try {
        tx_->send(message::SetEnabled{enabled});
    } catch (...) {
    }
}

void Telemetry::shutdown() const noexcept {
    if (tx_) {
        try {
            tx_->send(message::Shutdown{});
        } catch (...) {
        }
    }
    // Sleeps even when there was no channel or the send failed, so the duration does not depend on
    // the handle's state.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

const std::string & Telemetry::session() const noexcept {
    static const std::string none;
    // A reference is returned, so the empty text for a moved-from handle must outlive the call.
    return session_ ? *session_ : none;
}

Telemetry init(const std::filesystem::path & app_data_dir, std::optional<bool> analytics, std::string_view version) {
    return detail::init_with({app_data_dir, analytics, std::string(version), {}});
}

std::string api_base() {
    // An empty value passes both tests and is returned as it is; a missing variable or invalid
    // UTF-8 leads to the built-in host.
    if (const char * value = std::getenv("ULVARNEST_API_BASE"); value != nullptr && support::is_valid_utf8(value)) {
        return value;
    }
    return "https://" ZORVIK_API_HOST;
}

}  // namespace telemetry
