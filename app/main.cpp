// Zorvik's entry point: builds the application context, then runs the single-instance window with the shell's
// set-up hook, command dispatcher and exit handler.
#include "app/shell/models.h"
#include "app/program_host.h"
#include "app/shell/app_state.h"
#include "app/shell/dispatcher.h"
#include "app/worker/worker.h"

#include "app-config/app_config.h"
#include "desktop/desktop.h"
#include "telemetry/telemetry.h"
#include "support/fatal.h"
#include "support/thread.h"

#include <cstdio>     // std::fprintf, std::fflush
#include <cstdlib>    // std::_Exit
#include <exception>  // std::exception

// Everything GLib calls back into is noexcept: the hooks run inside support::guarded, which turns an exception
// escaping the shell there into fatal().
int main() {
    support::mark_main_thread();
    telemetry::global_init();  // before any thread: libcurl's global state is not thread-safe to set up

    auto ctx = app_config::build_context_on_big_stack();
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }

    app::shell::shell_services services;
    services.start_telemetry = &app::start_program_telemetry;
    services.worker_body     = &app::worker::run_worker_thread;
    services.api_base        = &telemetry::api_base;
    services.model_origin    = app::shell::default_model_origin();
    app::shell::shell_context shell{std::make_shared<app::program_host>(ctx->app.version_text),
                                    std::move(services),
                                    {}};

    desktop::app_hooks hooks;
    hooks.setup   = [&shell] { support::guarded("set-up", [&] { app::shell::setup_app(shell); }); };
    hooks.command = [&shell](std::string_view name, std::string args_json, desktop::reply r) {
        support::guarded("command", [&] {
            const app::shell::command_reply reply(
                [r](bool ok, std::string text) { ok ? r.resolve(std::move(text)) : r.reject(std::move(text)); });
            if (!app::shell::invoke_handler(shell, name, std::optional<std::string>(std::move(args_json)), reply)) {
                r.reject("Command " + std::string(name) + " not found");
            }
        });
    };
    hooks.exit = [&shell] {
        support::guarded("exit", [&] {
            if (const auto state = shell.state.get()) {
                state->telemetry->shutdown();  // queues the shutdown message, then waits 400 ms
            }
        });
    };
    const auto code = desktop::run_app(*ctx, std::move(hooks));
    if (!code) {
        std::fprintf(stderr, "zorvik: %s\n", code.error().c_str());
    }

    // The worker and telemetry threads are never joined, and ONNX Runtime must not be torn down under a running
    // worker: end the process without running destructors.
    std::fflush(nullptr);
    std::_Exit(code ? *code : 101);
}
