#include "app/shell/app_state.h"

#include "app/shell/models.h"
#include "app/shell/shell_fixture.test.h"
#include "tests/support/scoped_env.h"

#include <fcntl.h>     // O_WRONLY
#include <spawn.h>     // posix_spawn
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // truncate

#include <cstdlib>  // setenv, unsetenv
#include <sstream>  // std::istringstream

extern char ** environ;

namespace app::shell {
namespace {

using test_support::scoped_env;
using test_support::write_text;

// Creates an empty file and then sets its length, so a model file gets its exact catalogue size
// without its content being written.
void make_file(const std::filesystem::path & path, std::uint64_t size) {
    write_text(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Both variables are unset for the length of each test, so the environment of whoever runs the
// tests cannot decide the result.
struct EngineConfigTest : testing::shell_fixture {
    scoped_env            no_model_dir{"ZORVIK_MODEL_DIR", nullptr};
    scoped_env            no_cpu{"ZORVIK_CPU", nullptr};
    // Must be the folder that models_dir derives from the host's data folder, or make_complete
    // would fill a place that engine_config does not look at.
    std::filesystem::path models = root.path() / "data" / "com.ulvarnest.zorvik" / "models" / "zorvik";

    void make_complete() {
        for (const auto & entry : model_catalogue) {
            make_file(models / entry.file_name, entry.file_size);
        }
    }
};

TEST_F(EngineConfigTest, ModelFolderChoice) {
    // No model file exists yet, so the per-user folder is passed over and the development folder
    // is chosen.
    auto config = engine_config(*host, {});
    EXPECT_EQ(config.model_dir, dev_model_dir());
    EXPECT_EQ(config.device, engine::Device::WebGpu);

    make_complete();
    config = engine_config(*host, {});
    EXPECT_EQ(config.model_dir, models);
    EXPECT_TRUE(config.fp16);

    // One file a byte short or too long, or only its part file: the development folder.
    for (const std::int64_t delta : {-1, 1}) {
        // The sizes tried are 1,711,383 and 1,711,385 bytes; every other catalogue file stays
        // correct, so this file alone makes the folder incomplete.
        make_file(models / "sam3_decoder_fp16.onnx", static_cast<std::uint64_t>(1'711'384 + delta));
        EXPECT_EQ(engine_config(*host, {}).model_dir, dev_model_dir());
    }
    std::filesystem::rename(models / "sam3_decoder_fp16.onnx", models / "sam3_decoder_fp16.onnx.part");
    EXPECT_EQ(engine_config(*host, {}).model_dir, dev_model_dir());

    // With no data folder there is no per-user model folder to examine at all.
    host->data_ = std::nullopt;
    EXPECT_EQ(engine_config(*host, {}).model_dir, dev_model_dir());
}

TEST_F(EngineConfigTest, EnvironmentModelFolderWins) {
    make_complete();
    const auto other = root.path() / "other";
    {
        // The override lasts to the end of this block, so the empty value below is tested on its
        // own.
        scoped_env env("ZORVIK_MODEL_DIR", other.c_str());
        auto       config = engine_config(*host, {});
        EXPECT_EQ(config.model_dir, other);
        EXPECT_FALSE(config.fp16);  // the folder does not even exist
        write_text(other / "sam3_image_encoder_fp16.onnx", "");
        EXPECT_TRUE(engine_config(*host, {}).fp16);  // any size will do
    }
    // An empty value still counts as set: it wins over the complete per-user folder, and the
    // result is an empty path.
    scoped_env empty("ZORVIK_MODEL_DIR", "");
    EXPECT_EQ(engine_config(*host, {}).model_dir, std::filesystem::path(""));
}

// Shows that the setting is matched exactly, so "OFF" and " off" leave the GPU allowed, while the
// variable selects the CPU even when it is empty or "0".
TEST_F(EngineConfigTest, Device) {
    struct row {
        std::optional<std::string> gpu;
        const char *               zorvik_cpu;
        engine::Device             want;
    };
    const row rows[] = {
        {std::nullopt, nullptr, engine::Device::WebGpu}, {"auto", nullptr, engine::Device::WebGpu},
        {"OFF", nullptr, engine::Device::WebGpu},        {" off", nullptr, engine::Device::WebGpu},
        {"off", nullptr, engine::Device::Cpu},           {"auto", "", engine::Device::Cpu},
        {std::nullopt, "0", engine::Device::Cpu},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.gpu.value_or("unset"));
        scoped_env cpu("ZORVIK_CPU", r.zorvik_cpu);
        EXPECT_EQ(engine_config(*host, Settings{r.gpu, std::nullopt, std::nullopt}).device, r.want);
    }
}

TEST_F(EngineConfigTest, SetupStartsTelemetryAndWorker) {
    write_text(*host->config_ / "settings.json", R"({"gpu":"off","analytics":false})");
    start();
    // Telemetry gets the config folder, the same one that settings.json was read from.
    EXPECT_EQ(worker->telemetry_dir, *host->config_);
    EXPECT_EQ(worker->telemetry_analytics, false);
    EXPECT_EQ(worker->telemetry_version, "0.7.0");
    EXPECT_EQ(usage->take(), std::vector<std::string>{"app_open"});
    EXPECT_EQ(worker->config->device, engine::Device::Cpu);

    const auto state = shell.state.get();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->settings.gpu, "off");
    // Set-up itself uses up no request id.
    EXPECT_EQ(state->next_request_id.load(), 1u);
    EXPECT_FALSE(state->download_cancel_flag);
    EXPECT_FALSE(state->batch_cancel_flag);
}

// Covers a missing config folder, where set-up goes on with unset analytics and an empty telemetry
// path, and then a repeated set-up.
TEST_F(EngineConfigTest, SetupWithoutConfigFolderAndTwice) {
    host->config_ = std::nullopt;
    start();
    EXPECT_EQ(worker->telemetry_dir, std::filesystem::path());
    EXPECT_EQ(worker->telemetry_analytics, std::nullopt);
    const auto first = shell.state.get();

    // A second set-up keeps the first state; its own worker's channel closes.
    worker->requests.reset();
    setup_app(shell);
    std::unique_lock lock(worker->mutex);
    // The worker body runs on its own thread, so the test waits until the second one has handed
    // over its receiver. The earlier reset keeps the first receiver from satisfying this wait.
    worker->arrived.wait(lock, [&] { return worker->requests.has_value(); });
    EXPECT_EQ(shell.state.get(), first);
    // The second state held the only sender and was dropped when registration was refused, so
    // receive answers at once with nothing.
    EXPECT_FALSE(worker->requests->receive());  // closed: every sender is gone
}

// If the child cannot be spawned, status stays -1, which WIFEXITED does not take for a normal
// exit, so the test fails there.
struct child_run {
    int         status = -1;  // as waitpid gives it
    std::string out;
    std::string err;
};

// Runs shell_fatal_child (beside this test program) with the scenario, its output in files under `dir`.
child_run run_fatal_child(const std::filesystem::path & dir, const std::string & scenario) {
    // Resolved from the running executable, so the child is found whatever the current directory
    // is.
    const std::string exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "shell_fatal_child");
    const std::string out = dir / (scenario + ".out");
    const std::string err = dir / (scenario + ".err");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn wants writable char pointers, so the arguments live in local strings that
    // outlast the call.
    std::string arg0   = exe;
    std::string arg1   = scenario;
    char *      argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t       pid    = 0;
    child_run   run;
    if (::posix_spawn(&pid, exe.c_str(), &files, nullptr, argv, environ) == 0) {
        ::waitpid(pid, &run.status, 0);
    }
    posix_spawn_file_actions_destroy(&files);
    run.out = test_support::read_text(out);
    run.err = test_support::read_text(err);
    return run;
}

// A final newline adds no extra entry: "a\n" gives one line, and empty text gives none.
std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> lines;
    std::istringstream       in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// On the main thread a fatal error ends the process with status 101. On the other threads only
// that thread ends, and the child goes on to exit with 0.
TEST(FatalError, OneLineAndOneReportOnEveryKindOfThread) {
    const test_support::temp_folder dir;
    struct row {
        const char * scenario;
        int          exit_code;
        const char * thread;
        const char * message;
    };
    const row rows[] = {
        {"main", 101, "main", "broken on main"},
        {"thread", 0, "plain", "broken on a plain thread"},
        {"spawned", 0, "spawned", "broken on a spawned thread"},
        {"spawned-throw", 0, "spawned", "uncaught exception: nobody caught this"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.scenario);
        const child_run run = run_fatal_child(dir.path(), r.scenario);
        // Stops the test here if a signal ended the child, since WEXITSTATUS means something only
        // after a normal exit.
        ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
        EXPECT_EQ(WEXITSTATUS(run.status), r.exit_code) << run.err;
        const auto err = lines_of(run.err);
        // Exactly one line: a second message for the same failure would be as wrong as none.
        EXPECT_EQ(err.size(), 1u) << run.err;
        if (!err.empty()) {
            EXPECT_TRUE(err[0].starts_with("fatal error on thread '" + std::string(r.thread) + "' at ")) << err[0];
            EXPECT_TRUE(err[0].ends_with(std::string(": ") + r.message)) << err[0];
        }
        // The report carries the bare message, without the thread and place that the error line
        // has in front of it.
        std::vector<std::string> want_out = {"report: " + std::string(r.message)};
        if (r.exit_code == 0) {
            want_out.emplace_back("ended=1");  // the thread is gone, not parked
        }
        EXPECT_EQ(lines_of(run.out), want_out);
    }
}

}  // namespace
}  // namespace app::shell
