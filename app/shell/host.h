// What the shell needs of the desktop: the worker's handle (events, cache folder, clipboard) plus the per-user folders,
// the URL opener, the program's version and the question before the window closes. The program implements it over the
// desktop library; the tests implement it over temporary folders.
//
//     class program_host final : public app::shell::shell_host { ... };
//     auto host = std::make_shared<program_host>();
//     auto settings = app::shell::load_settings(host->app_data_dir());
#pragma once

#include "app/worker/app_handle.h"

#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <memory>       // std::shared_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace app::shell {

class shell_host : public worker::app_handle {
public:
    // $XDG_CONFIG_HOME/com.ulvarnest.zorvik (settings, onboarding marker, telemetry files); none when unknown.
    [[nodiscard]] virtual std::optional<std::filesystem::path> app_data_dir() = 0;
    // $XDG_DATA_HOME/com.ulvarnest.zorvik (models); none when unknown.
    [[nodiscard]] virtual std::optional<std::filesystem::path> app_local_data_dir() = 0;
    // $XDG_CONFIG_HOME itself, where Claude Desktop keeps its folder; none when unknown.
    [[nodiscard]] virtual std::optional<std::filesystem::path> user_config_base() = 0;
    // The folder of the running executable; none when unknown.
    [[nodiscard]] virtual std::optional<std::filesystem::path> executable_dir() = 0;
    // Opens a web address with the desktop's default handler; fails with the opener's text.
    [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
    // The application's version, "0.7.0".
    [[nodiscard]] virtual std::string version_text() = 0;
    // Whether closing the window first asks the page, which then holds unsaved work (see desktop::ask_before_close).
    virtual void ask_before_close(bool ask) = 0;
    // The page's answer to a close it was asked about: true closes the window. Fails when no close was requested.
    [[nodiscard]] virtual std::expected<void, std::string> answer_close_request(bool close) = 0;
};

using shell_host_ptr = std::shared_ptr<shell_host>;

}  // namespace app::shell
