// The handle, init() and the crash reporter, each scenario in a fresh child process (telemetry_child), since
// init() fills process-wide state once and fatal() ends threads or the whole process.
#include "telemetry/telemetry.h"

#include "event.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs telemetry end to end by starting a helper program once per scenario and judging what it
// leaves behind: its exit status, the "key=value" lines on stdout, its stderr, the files in the
// data folder and the uploads that a loopback server received. The Process fixture prepares a
// private folder and environment, run() starts the child and collects the result, and crash_file()
// reads the report. Only api_base() is tested inside this process. Scenarios that share a folder
// must clear it between runs, because opt-out files and crash reports persist.
extern char ** environ;

namespace telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::http_server;
using test_support::read_text;
using test_support::scoped_env;
using test_support::write_text;

// The value is compared byte for byte, since api_base() neither trims nor normalises it. The empty
// row separates "set to nothing" from "unset", which the opt-out variables treat alike.
TEST(ApiBase, TakesTheVariableAsItIsElseTheBuiltInOrigin) {
    struct row {
        const char *               name;
        std::optional<std::string> value;
        std::string                want;
    };
    const std::string built_in = "https://" ZORVIK_API_HOST;
    const row         rows[]   = {
        {"unset", std::nullopt, built_in},       {"set", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"empty stays empty", "", ""},           {"no trimming, trailing slash kept", " http://h/ ", " http://h/ "},
        {"not UTF-8", "http://h\xFF", built_in},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        scoped_env env;
        env.set("ULVARNEST_API_BASE", r.value);
        EXPECT_EQ(api_base(), r.want);
    }
}

// What one child run left behind. `code` has to be read together with `exited`: 6 may be an exit
// code or, on Linux, SIGABRT.
struct child_result {
    bool                               exited = false;
    int                                code   = -1;  // exit code when exited, else the signal
    std::map<std::string, std::string> values;       // the "key=value" lines of stdout
    std::string                        err;

    // A key the child did not print gives an empty string, so a comparison with an expected value
    // fails instead of the lookup.
    [[nodiscard]] std::string value(const std::string & key) const {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
};

// The fixture for all scenarios that need a child process. Each test gets a fresh folder, but rows
// within one test share it.
class Process : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = folder_.path();
        // The XDG folders point into the test's own folder, so the settings of the machine cannot
        // opt the child out. The invented home and user name give the redaction tests something to
        // look for.
        env_  = {
            {"ULVARNEST_API_BASE", "http://127.0.0.1:1"},  // nothing listens: refused at once
            {"XDG_CONFIG_HOME", (root_ / "xdg-home").string()},
            {"XDG_CONFIG_DIRS", (root_ / "xdg-d1").string() + ":" + (root_ / "xdg-d2").string()},
            {"HOME", "/home/tester-name"},
            {"USER", "tester-name"},
        };
    }

    [[nodiscard]] fs::path data_dir() const { return root_ / "data"; }

    // Runs telemetry_child with the scenario, the data folder and env_ on top of this process's environment.
    child_result run(const std::string & scenario) {
        // The child program is expected beside this test binary. A no_analytics.txt in that
        // directory would therefore opt out every scenario.
        const fs::path           exe      = fs::read_symlink("/proc/self/exe").parent_path() / "telemetry_child";
        const std::string        dir      = data_dir().string();
        const std::string        out_path = (root_ / "stdout").string();
        const std::string        err_path = (root_ / "stderr").string();
        std::vector<std::string> env_text;
        for (char ** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            // Inherited variables that env_ overrides are left out; with two entries of one name
            // it would be unclear which one the child reads.
            if (!env_.contains(entry.substr(0, entry.find('=')))) {
                env_text.push_back(entry);
            }
        }
        for (const auto & [k, v] : env_) {
            env_text.push_back(k + "=" + v);
        }
        std::vector<char *> envp;
        // The pointers refer into env_text, so it must be complete by now and must not change
        // before execve().
        for (auto & e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // argv needs writable, NUL-terminated text. The copies are made before fork(), as
        // allocating in the child could deadlock on a lock that another thread held.
        std::string exe_text      = exe.string();
        std::string scenario_text = scenario;
        std::string dir_text      = dir;
        char *      argv[]        = {exe_text.data(), scenario_text.data(), dir_text.data(), nullptr};

        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            // O_TRUNC drops the output of an earlier run in the same test, which would otherwise
            // be mixed into this result.
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        child_result result;
        result.exited = WIFEXITED(status);
        // A child that could not be executed shows up as exit code 127, from the _exit() after
        // execve().
        result.code   = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        std::istringstream lines(read_text(out_path));
        for (std::string line; std::getline(lines, line);) {
            // Split at the first '=', so a value may contain further ones; lines without any are
            // skipped.
            const auto eq = line.find('=');
            if (eq != std::string::npos) {
                result.values[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        result.err = read_text(err_path);
        return result;
    }

    // Gives nullopt when there is no file, and otherwise what parsing it yields.
    [[nodiscard]] std::optional<CrashReport> crash_file() const {
        if (!fs::exists(data_dir() / "crash-pending.json")) {
            return std::nullopt;
        }
        return detail::crash_report_from_json(read_text(data_dir() / "crash-pending.json"));
    }

    test_support::temp_folder          folder_;
    fs::path                           root_;
    std::map<std::string, std::string> env_;
};

// Each row prepares files, runs one child, and compares the switch after init() with its state
// after set_analytics() was called with true, false and nullopt. The setting and an opt-out differ
// in the later columns: a setting of off can be switched on again, an opt-out cannot.
TEST_F(Process, OptOutsAndTheSettingDecideWhetherAnalyticsMayBeOn) {
    struct row {
        const char *                               name;
        const char *                               scenario;
        std::function<void(const fs::path & root)> prepare;
        // Kept as text because the child prints "0" or "1".
        const char *                               enabled;
        const char *                               after_on;     // set_analytics(true)
        const char *                               after_unset;  // set_analytics(nullopt)
    };
    const auto value_file = [](const fs::path & root, const char * where, const std::string & text) {
        write_text(root / where / "ulvarnest" / "DisableAnalytics", text);
    };
    const row rows[] = {
        {"nothing set", "opt-out", [](const fs::path &) {}, "1", "1", "1"},
        {"setting off: off until switched on", "opt-out-setting-off", [](const fs::path &) {}, "0", "1", "1"},
        {"empty marker file in the data folder", "opt-out",
         [](const fs::path & root) { write_text(root / "data" / "no_analytics.txt", ""); }, "0", "0", "0"},
        {"a folder of that name is no marker", "opt-out",
         [](const fs::path & root) { fs::create_directories(root / "data" / "no_analytics.txt"); }, "1", "1", "1"},
        {"user value Yes", "opt-out", [&](const fs::path & root) { value_file(root, "xdg-home", " Yes "); }, "0", "0",
         "0"},
        {"user value off does not stop the system check", "opt-out",
         [&](const fs::path & root) {
             // The first two files read as off, so the search must get as far as the last
             // directory to find "on".
             value_file(root, "xdg-home", "0");
             value_file(root, "xdg-d1", "false");
             value_file(root, "xdg-d2", "on");
         },
         "0", "0", "0"},
        {"values that read as off", "opt-out",
         [&](const fs::path & root) {
             value_file(root, "xdg-home", "0");
             value_file(root, "xdg-d1", "2");
             // Trimming does not touch the line break in the middle, so the text is not exactly
             // "on".
             value_file(root, "xdg-d2", "on\nx");
         },
         "1", "1", "1"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // A file left from the previous row would keep the next child opted out.
        fs::remove_all(root_ / "data");
        fs::remove_all(root_ / "xdg-home");
        fs::remove_all(root_ / "xdg-d1");
        fs::remove_all(root_ / "xdg-d2");
        r.prepare(root_);
        const child_result result = run(r.scenario);
        ASSERT_TRUE(result.exited && result.code == 0) << result.err;
        EXPECT_EQ(result.value("enabled"), r.enabled);
        EXPECT_EQ(result.value("after_on"), r.after_on);
        // Not a column of the table, since switching off has to work in every row.
        EXPECT_EQ(result.value("after_off"), "0");
        EXPECT_EQ(result.value("after_unset"), r.after_unset);
        EXPECT_TRUE(fs::exists(data_dir() / "telemetry-id")) << "the worker runs whatever the setting";
    }
}

// Follows two events from the handle through the channel and the worker to a server, together with
// the closing event that the worker adds itself.
TEST_F(Process, HandleStampsEventsWithSessionAndTimeAndShutdownWaitsItsFixedTime) {
    http_server server;
    env_["ULVARNEST_API_BASE"] = server.origin();
    // Keeps libcurl from sending the loopback request through a proxy that the environment may
    // name.
    env_["no_proxy"]           = "127.0.0.1";
    const child_result result  = run("events");
    ASSERT_TRUE(result.exited && result.code == 0) << result.err;

    const std::string session = result.value("session");
    EXPECT_EQ(session.size(), 16u);
    EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(session, result.value("other_session"));
    // 400 ms is the fixed sleep. The upper bound is generous for a busy machine but would still
    // expose a shutdown that waits much longer.
    EXPECT_GE(std::stoll(result.value("shutdown_ms")), 400);
    EXPECT_LT(std::stoll(result.value("shutdown_ms")), 1500);
    // The sleep in shutdown() has no condition, so a repeated call takes its full time as well.
    EXPECT_GE(std::stoll(result.value("second_shutdown_ms")), 400);

    const auto uploads = server.requests_to("/api/telemetry");
    ASSERT_EQ(uploads.size(), 1u) << "one batch, sent by the exit steps";
    const json events = json::parse(uploads[0].body).at("events");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].at("e"), "app_open");
    // track() passes no value, and the key is then absent rather than null or 0.
    EXPECT_FALSE(events[0].contains("d"));
    EXPECT_EQ(events[1].at("e"), "batch_run");
    // 2.5 has an exact binary form, so it survives the trip through JSON and can be compared with
    // ==.
    EXPECT_EQ(events[1].at("d"), 2.5);
    EXPECT_GE(events[1].at("t").get<std::uint64_t>(), 150u);
    // The stamp is taken inside the call and cut to whole milliseconds, so it cannot exceed the
    // time the child reports.
    EXPECT_LE(events[1].at("t").get<std::uint64_t>(), std::stoull(result.value("track_ms")));
    EXPECT_EQ(events[2].at("e"), "app_close");
    EXPECT_GE(events[2].at("d").get<double>(), 150.0);
    for (const auto & e : events) {
        // Includes "app_close": the worker was given its own copy of the same session id.
        EXPECT_EQ(e.at("s"), session);
    }
}

// Runs each way of failing once and checks how the child ended, whether it lived on, and what the
// report says. The home folder must appear as "~" and the user name must not appear in the
// backtrace.
TEST_F(Process, FatalFailuresLeaveOneRedactedReport) {
    struct row {
        const char * scenario;
        bool         exited;
        int          code;
        const char * thread;  // nullptr: no report
        const char * message;
        // Whether the child still printed its "survived" line, that is, whether the failure ended
        // one thread or the whole process.
        bool         survived;
    };
    // 101 is the code fatal() passes to _exit() on the main thread. The last row does not go
    // through fatal(): std::terminate() aborts, so the child dies by a signal.
    const row rows[] = {
        {"fatal-named", true, 0, "image worker", "could not read ~/Pictures/a.jpg", true},
        {"fatal-unnamed", true, 0, "unnamed", "could not read ~/Pictures/a.jpg", true},
        {"fatal-main", true, 101, "main", "could not read ~/Pictures/a.jpg", false},
        {"fatal-noexcept", true, 0, "parked", "could not read ~/Pictures/a.jpg", true},
        {"fatal-disabled", true, 0, nullptr, nullptr, true},
        {"terminate", false, SIGABRT, "thrower", "uncaught at ~/x", false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.scenario);
        // A report already waiting is not replaced, so one left by the previous row would be read
        // as this row's result.
        fs::remove_all(data_dir());
        const child_result result = run(r.scenario);
        EXPECT_EQ(result.exited, r.exited) << result.err;
        EXPECT_EQ(result.code, r.code) << result.err;
        EXPECT_EQ(result.values.contains("survived"), r.survived);
        const std::optional<CrashReport> report = crash_file();
        if (r.thread == nullptr) {
            // Looks for the file itself, so that one with unreadable content would not pass as "no
            // report".
            EXPECT_FALSE(fs::exists(data_dir() / "crash-pending.json"));
            continue;
        }
        ASSERT_TRUE(report) << read_text(data_dir() / "crash-pending.json");
        EXPECT_EQ(report->thread, r.thread);
        EXPECT_EQ(report->message, r.message);
        EXPECT_EQ(report->backtrace.find("tester-name"), std::string::npos);
        EXPECT_FALSE(report->backtrace.empty());
        if (std::string(r.scenario) == "terminate") {
            // An uncaught exception carries no source position, so a fixed placeholder is
            // expected.
            EXPECT_EQ(report->location, "unknown:0:0");
            continue;
        }
        EXPECT_NE(report->location.find("child.test.cpp:"), std::string::npos) << report->location;
        EXPECT_NE(report->backtrace.find("support::fatal"), std::string::npos) << report->backtrace;
        EXPECT_NE(result.err.find("fatal error on thread '" + std::string(r.thread) + "'"), std::string::npos)
            << result.err;
    }
}

// Either thread may win the race, so both outcomes are accepted, but not a mixture of the two.
// Several rounds give the threads more chances to collide.
TEST_F(Process, TwoThreadsFailingAtOnceLeaveOneWholeReport) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(data_dir());
        const child_result result = run("fatal-two");
        ASSERT_TRUE(result.exited && result.code == 0) << result.err;
        const std::optional<CrashReport> report = crash_file();
        ASSERT_TRUE(report);
        // Thread and message must belong together: the name "one" with text from the second thread
        // satisfies neither condition.
        const bool first  = report->thread == "one" && report->message.starts_with("first ");
        const bool second = report->thread == "two" && report->message.starts_with("second ");
        // Prints just the start of the message, which is 2000 bytes long when all is well.
        EXPECT_TRUE(first || second) << report->thread << ": " << report->message.substr(0, 20);
        EXPECT_EQ(report->message.size(), 2000u) << "cut to its limit";
    }
}

// Places a report as if an earlier run had left it, then lets a child fail in a scenario that
// would otherwise write one.
TEST_F(Process, AWaitingReportIsNeverReplaced) {
    const std::string waiting = R"(["old","a.cpp:1:1","main","bt"])";
    write_text(data_dir() / "crash-pending.json", waiting);
    const child_result result = run("fatal-named");
    ASSERT_TRUE(result.exited && result.code == 0) << result.err;
    // Compared as raw text, so even rewriting the same report in another layout would be noticed.
    EXPECT_EQ(read_text(data_dir() / "crash-pending.json"), waiting);
    // fatal() prints after the hook has returned, whatever the hook did with the message.
    EXPECT_NE(result.err.find("fatal error on thread 'image worker'"), std::string::npos) << "still reported on stderr";
}

}  // namespace
}  // namespace telemetry
