// The window's background threads however memory runs short: the update check and the model download answer once,
// with "out of memory" or as if nothing had failed, whichever allocation of their thread fails (ours, through
// tests/support/failing_allocations.h, and libcurl's, through its memory functions), and a failed download frees the
// one download slot. Nothing crashes: no exception crosses libcurl's callbacks, and no fatal error is reported.
#include "app/shell/dispatcher.h"

#include "app/shell/models.h"
#include "app/shell/models_download.h"
#include "app/shell/shell_fixture.test.h"
#include "support/curl.h"
#include "support/fatal.h"
#include "tests/support/failing_allocations.h"
#include "tests/support/loopback_servers.h"

#include <sys/prctl.h>  // prctl

#include <algorithm>           // std::ranges::count_if
#include <array>               // std::array
#include <atomic>              // std::atomic
#include <chrono>              // std::chrono::steady_clock
#include <condition_variable>  // std::condition_variable
#include <cstring>             // std::strcmp
#include <mutex>               // std::mutex
#include <optional>            // std::optional
#include <string>              // std::string

namespace app::shell {
namespace {

using namespace std::chrono_literals;
using test_support::write_text;

// A thread's notice that never comes must fail the test, not hold it until ctest's limit: a notice is waited for
// this long at most, far longer than any of these small transfers takes on a busy machine.
constexpr auto notice_deadline = 120s;

// ---- libcurl's allocations, made to fail on demand ----------------------------------------------------------------

// libcurl's allocations pass the program's gate (support/curl.h): this one refuses the n-th allocation made on the
// thread of the chosen name once a test arms it. Threads that libcurl starts (its name resolver's) take the name of
// the thread that starts them, so they count too.
std::atomic<std::size_t> g_curl_left{0};
std::atomic<bool>        g_curl_happened{false};
std::array<char, 16>     g_curl_thread{};

bool curl_allocation_fails() noexcept {
    if (g_curl_left.load() == 0) {
        return false;
    }
    std::array<char, 16> name{};
    ::prctl(PR_GET_NAME, name.data());
    if (std::strcmp(name.data(), g_curl_thread.data()) != 0) {
        return false;
    }
    std::size_t left = g_curl_left.load();
    while (left > 0 && !g_curl_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        g_curl_happened = true;
        return true;
    }
    return false;
}

// Before any test, on the one thread there is: libcurl set up as the program sets it up, with the gate in place.
const bool curl_memory_installed = [] {
    support::ensure_curl_initialised();
    support::set_curl_allocation_gate(&curl_allocation_fails);
    return true;
}();

// Armed for its lifetime, like test_support::failing_allocation.
class failing_curl_allocation {
public:
    failing_curl_allocation(std::size_t n, std::string_view thread) {
        g_curl_thread.fill('\0');
        std::ranges::copy(thread.substr(0, 15), g_curl_thread.begin());
        g_curl_happened = false;
        g_curl_left     = n;
    }
    ~failing_curl_allocation() { g_curl_left = 0; }
    failing_curl_allocation(const failing_curl_allocation &)             = delete;
    failing_curl_allocation & operator=(const failing_curl_allocation &) = delete;
    [[nodiscard]] bool        happened() const { return g_curl_happened.load(); }
};

// ---- fatal errors -------------------------------------------------------------------------------------------------

std::atomic<int> g_fatal_reports{0};

void count_fatal(std::string_view, const std::source_location &) noexcept {
    ++g_fatal_reports;
}

struct ShellOutOfMemory : testing::shell_fixture {
    void SetUp() override {
        ASSERT_TRUE(curl_memory_installed);
        support::set_crash_hook(&count_fatal);
        g_fatal_reports = 0;
    }
    void TearDown() override {
        support::set_crash_hook(nullptr);
        EXPECT_EQ(g_fatal_reports.load(), 0) << "a thread ended through fatal()";
    }
};

// ---- the update check ---------------------------------------------------------------------------------------------

// The replies a check_updates call gets, as they come.
struct replies {
    std::mutex                                mutex;
    std::condition_variable                   changed;
    std::vector<std::pair<bool, std::string>> got;

    // The first reply, or none when none came before the deadline.
    std::optional<std::pair<bool, std::string>> first() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, notice_deadline, [this] { return !got.empty(); })) {
            return std::nullopt;
        }
        return got.front();
    }
};

constexpr const char * manifest = R"({"latest":"0.8.0","url":"https://u.example","notes":"a manifest of some length"})";
constexpr const char * manifest_answer =
    R"({"latest":"0.8.0","url":"https://u.example","notes":"a manifest of some length","updateAvailable":true,)"
    R"("updateRequired":false})";

// Whether a failure text says that memory ran out, as every failure must when one allocation fails, ours or
// libcurl's (which words some as what they broke: "Could not resolve host: 127.0.0.1" when it had no memory for the
// address, "Empty reply from server" for the answer). Where it names a host, it is the one asked.
bool says_out_of_memory(std::string_view text) {
    return text == "out of memory" || text == "could not reach 127.0.0.1: out of memory" ||
           text == "unexpected response from 127.0.0.1: out of memory";
}

// Runs check_updates against a server that serves the manifest, with `arm` armed around each call: once for each
// allocation that can fail, until one is past the last. Each call is answered once (the test's reply counts how
// often), with the manifest's result or an allowed failure text.
template <class Arm>
void check_each_allocation(ShellOutOfMemory & t, const char * what, Arm arm) {
    SCOPED_TRACE(what);
    test_support::http_server server(
        [](const httplib::Request &, httplib::Response & res) { res.set_content(manifest, "application/json"); });
    t.shell.services.api_base                      = [&server] { return server.origin(); };
    std::size_t                           failures = 0;
    std::vector<std::shared_ptr<replies>> calls;  // each call's replies, counted once every call has ended
    for (std::size_t n = 1;; ++n) {
        auto                                        seen     = calls.emplace_back(std::make_shared<replies>());
        bool                                        happened = false;
        std::optional<std::pair<bool, std::string>> answer;
        {
            const auto          armed = arm(n);
            const command_reply reply([seen](bool ok, std::string text) {
                {
                    const std::lock_guard lock(seen->mutex);
                    seen->got.emplace_back(ok, std::move(text));
                }
                seen->changed.notify_all();
            });
            ASSERT_TRUE(invoke_handler(t.shell, "check_updates", "{}", reply));
            answer   = seen->first();
            happened = armed->happened();
        }
        ASSERT_TRUE(answer) << "allocation " << n << ": no answer";
        if (answer->first) {
            EXPECT_EQ(answer->second, manifest_answer) << "allocation " << n;
        } else {
            EXPECT_TRUE(says_out_of_memory(answer->second)) << "allocation " << n << ": " << answer->second;
        }
        if (!happened) {
            EXPECT_TRUE(answer->first) << "nothing failed, yet: " << answer->second;
            break;
        }
        failures += answer->first ? 0 : 1;
    }
    EXPECT_GT(failures, 0u) << "no allocation failure reached the answer";
    for (std::size_t n = 1; n <= calls.size(); ++n) {
        const std::lock_guard lock(calls[n - 1]->mutex);
        EXPECT_EQ(calls[n - 1]->got.size(), 1u) << "allocation " << n << ": answers";
    }
}

TEST_F(ShellOutOfMemory, UpdateCheckAnswersOnceWhicheverAllocationOfItsThreadFails) {
    check_each_allocation(*this, "ours", [](std::size_t n) {
        return std::make_unique<test_support::failing_allocation>(n, 1,
                                                                  test_support::not_counted{.arming_thread = false,
                                                                                            .library       = "",
                                                                                            .only_thread =
                                                                                                "update-check"});
    });
    check_each_allocation(*this, "libcurl's",
                          [](std::size_t n) { return std::make_unique<failing_curl_allocation>(n, "update-check"); });
}

// ---- the model download -------------------------------------------------------------------------------------------

// A download's closing events so far: model:done or model:error, in order.
std::vector<test_support::recorded_event> closings(const testing::fake_host & host) {
    std::vector<test_support::recorded_event> found;
    for (auto & event : host.events()) {
        if (event.name == "model:done" || event.name == "model:error") {
            found.push_back(std::move(event));
        }
    }
    return found;
}

// Waits until there are `n` closing events; false when they did not come before the deadline.
bool wait_for_closings(const testing::fake_host & host, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + notice_deadline;
    while (closings(host).size() < n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Which failure texts may end a download when one allocation fails. Ours always say "out of memory". libcurl words
// some of its own as what they broke ("Could not resolve host: 127.0.0.1", "Empty reply from server", no handle at
// all), but never as a fault of ours: the address it was given is checked ("No URL set" was an option's copy that
// found no memory).
enum class failure_texts { out_of_memory, libcurl_own };

bool failure_allowed(failure_texts allowed, std::string_view text) {
    if (text.starts_with("out of memory")) {
        return true;
    }
    return allowed == failure_texts::libcurl_own && text.find("No URL set") == std::string_view::npos;
}

template <class Arm>
void download_each_allocation(ShellOutOfMemory & t, const char * what, failure_texts allowed, Arm arm) {
    SCOPED_TRACE(what);
    const auto folder = *t.host->data_ / "models" / "zorvik";
    testing::make_models_but_license(folder);
    const std::string         license(model_catalogue[0].file_size, 'L');
    test_support::http_server server(
        [&license](const httplib::Request &, httplib::Response & res) { res.set_content(license, "text/plain"); });
    t.shell.state.get()->model_origin = server.origin();
    std::size_t failures              = 0;
    for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        std::filesystem::remove(folder / "LICENSE");
        std::filesystem::remove(model_part_path(folder, "LICENSE"));
        const std::size_t before   = closings(*t.host).size();
        bool              happened = false;
        {
            const auto armed = arm(n);
            ASSERT_EQ(t.invoke("download_model").text, "null");
            ASSERT_TRUE(wait_for_closings(*t.host, before + 1)) << "the download never reported its end";
            happened = armed->happened();
        }
        const test_support::recorded_event closing = closings(*t.host).back();
        if (closing.name == "model:error") {
            EXPECT_TRUE(
                failure_allowed(allowed, support::parse_json(closing.json)->value["message"].get<std::string>()))
                << closing.json;
            ++failures;
        }
        // The slot is free, and the next download (with nothing left to fetch, or the licence again) ends too.
        ASSERT_EQ(t.invoke("download_model").text, "null") << "the slot was kept";
        ASSERT_TRUE(wait_for_closings(*t.host, before + 2));
        EXPECT_EQ(closings(*t.host).back().name, "model:done");
        EXPECT_EQ(closings(*t.host).size(), before + 2) << "a download reported its end twice";
        if (!happened) {
            EXPECT_EQ(closing.name, "model:done") << "nothing failed, yet: " << closing.json;
            break;
        }
    }
    EXPECT_GT(failures, 0u) << "no allocation failure reached the end";
}

TEST_F(ShellOutOfMemory, DownloadReportsOnceAndFreesTheSlotWhicheverAllocationOfItsThreadFails) {
    start();
    download_each_allocation(*this, "ours", failure_texts::out_of_memory, [](std::size_t n) {
        return std::make_unique<test_support::failing_allocation>(n, 1,
                                                                  test_support::not_counted{.arming_thread = false,
                                                                                            .library       = "",
                                                                                            .only_thread = "download"});
    });
    download_each_allocation(*this, "libcurl's", failure_texts::libcurl_own,
                             [](std::size_t n) { return std::make_unique<failing_curl_allocation>(n, "download"); });
}

}  // namespace
}  // namespace app::shell

namespace app::shell {
namespace {

// A command that runs short of memory on the window's main thread (here the test's, named "commands" meanwhile) is
// rejected with "out of memory" or served, and never keeps the download slot: the next download is not refused.
TEST_F(ShellOutOfMemory, CommandsAnswerOutOfMemoryAndKeepNoDownloadSlot) {
    start();
    const auto folder = *host->data_ / "models" / "zorvik";
    testing::make_models_but_license(folder);
    write_text(folder / "LICENSE", std::string(model_catalogue[0].file_size, 'L'));  // nothing to fetch
    // Threads take their maker's name: the ones made so far keep the test's, and the download threads name themselves.
    std::array<char, 16> own_name{};
    ::prctl(PR_GET_NAME, own_name.data());
    ::prctl(PR_SET_NAME, "commands");
    std::size_t refused = 0;
    for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const std::size_t          before = closings(*host).size();
        std::optional<std::string> answer;
        bool                       happened = false;
        {
            const test_support::failing_allocation fail(n, 1,
                                                        test_support::not_counted{.arming_thread = false,
                                                                                  .library       = "",
                                                                                  .only_thread   = "commands"});
            try {
                answer = invoke("download_model").text;
            } catch (const std::bad_alloc &) {
                // the test's own allocations around the call: no call was made
            }
            happened = fail.happened();
        }
        if (answer == "null") {
            ASSERT_TRUE(wait_for_closings(*host, before + 1)) << "the download never reported its end";
        } else if (answer) {
            EXPECT_EQ(*answer, "out of memory");
            ++refused;
        }
        const std::size_t ended = closings(*host).size();
        ASSERT_EQ(invoke("download_model").text, "null") << "the slot was kept";
        ASSERT_TRUE(wait_for_closings(*host, ended + 1));
        if (!happened) {
            EXPECT_EQ(answer, "null");
            break;
        }
    }
    ::prctl(PR_SET_NAME, own_name.data());
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace app::shell
