// The program's side of the shell's interfaces: the desktop library behind shell_host, and the telemetry handle
// behind usage_sink.
//
//     auto host = std::make_shared<app::program_host>(ctx->app.version_text);
//     auto usage = app::start_program_telemetry(data_dir, settings.analytics, "0.7.0");
#pragma once

#include "app/shell/app_state.h"
#include "app/shell/host.h"

#include <memory>       // std::unique_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace app {

class program_host final : public shell::shell_host {
public:
    explicit program_host(std::string version) : version_(std::move(version)) {}

    std::expected<void, std::string> emit(std::string_view event_name, std::string_view json_text) override;
    std::expected<std::filesystem::path, std::string> cache_dir() override;
    std::expected<void, std::string>     write_clipboard_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                               std::uint32_t height) override;
    std::optional<std::filesystem::path> app_data_dir() override;
    std::optional<std::filesystem::path> app_local_data_dir() override;
    std::optional<std::filesystem::path> user_config_base() override;
    std::optional<std::filesystem::path> executable_dir() override;
    std::expected<void, std::string>     open_url(std::string_view url) override;
    std::string                          version_text() override { return version_; }
    void                                 ask_before_close(bool ask) override;
    std::expected<void, std::string>     answer_close_request(bool close) override;

private:
    std::string version_;
};

// telemetry::init behind the usage_sink interface.
[[nodiscard]] std::unique_ptr<app::shell::usage_sink> start_program_telemetry(
    const std::filesystem::path & app_data_dir, std::optional<bool> analytics, std::string_view version);

}  // namespace app
