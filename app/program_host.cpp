/*
 * Forwards the shell's requests to the desktop library and puts a telemetry handle behind the
 * shell's usage_sink interface. The calls that return std::expected hand the library's result back
 * unchanged, so its error text reaches the shell. The folder lookups that return std::optional go
 * through known(), which keeps the path and drops the error. The telemetry side is separate:
 * start_program_telemetry builds the adapter and gives the caller sole ownership of it.
 */
#include "app/program_host.h"

#include "desktop/desktop.h"
#include "telemetry/telemetry.h"

namespace app {

// Turns a failed lookup into nullopt. The reason is lost here, so a caller can see that there is
// no folder but not why.
static std::optional<std::filesystem::path> known(const desktop::path_result & folder) {
    if (!folder) {
        return std::nullopt;
    }
    return *folder;
}

std::expected<void, std::string> program_host::emit(std::string_view event_name, std::string_view json_text) {
    return desktop::emit(event_name, json_text);
}

std::expected<std::filesystem::path, std::string> program_host::cache_dir() {
    return desktop::cache_dir();
}

std::expected<void, std::string> program_host::write_clipboard_image(std::span<const std::uint8_t> rgba,
                                                                     std::uint32_t width, std::uint32_t height) {
    return desktop::write_clipboard_image(rgba, width, height);
}

std::optional<std::filesystem::path> program_host::app_data_dir() {
    // This is the library's config folder, not its data folder: setup_app loads the settings from
    // it and passes it to telemetry.
    return known(desktop::config_dir());
}

std::optional<std::filesystem::path> program_host::app_local_data_dir() {
    // The per-user model folder is derived from this one, so a failed lookup here leads
    // engine_config to the development folder, unless the environment names another.
    return known(desktop::data_dir());
}

std::optional<std::filesystem::path> program_host::user_config_base() {
    return known(desktop::user_config_base());
}

std::optional<std::filesystem::path> program_host::executable_dir() {
    return known(desktop::executable_dir());
}

std::expected<void, std::string> program_host::open_url(std::string_view url) {
    return desktop::open_url(url);
}

void program_host::ask_before_close(bool ask) {
    desktop::ask_before_close(ask);
}

std::expected<void, std::string> program_host::answer_close_request(bool close) {
    return desktop::answer_close_request(close);
}

namespace {

// Adapter that owns the telemetry handle for as long as the sink lives; each call goes straight to
// the handle, with no state of its own.
class telemetry_usage final : public shell::usage_sink {
public:
    explicit telemetry_usage(telemetry::Telemetry handle) : handle_(std::move(handle)) {}
    void track(std::string_view name) override { handle_.track(name); }
    void track_value(std::string_view name, double value) override { handle_.track_value(name, value); }
    void set_analytics(std::optional<bool> analytics) override { handle_.set_analytics(analytics); }
    void shutdown() override { handle_.shutdown(); }

private:
    telemetry::Telemetry handle_;
};

}  // namespace

std::unique_ptr<app::shell::usage_sink> start_program_telemetry(const std::filesystem::path & app_data_dir,
                                                                std::optional<bool>           analytics,
                                                                std::string_view              version) {
    return std::make_unique<telemetry_usage>(telemetry::init(app_data_dir, analytics, version));
}

}  // namespace app
