// Redaction, cutting and publishing of crash reports, in process.
#include "crash_report.h"

#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include <barrier>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace telemetry::detail {
namespace {

using test_support::read_text;
using test_support::scoped_env;
using test_support::temp_folder;

// Checks redaction, the size limits and the publishing of reports against real environment
// variables and a real folder. The redaction and limit tests set all four variables that redaction
// reads, so the account running them cannot change the result. The publishing tests share a
// fixture whose target folder does not exist at first, and they judge the outcome by the file
// found there afterwards.
TEST(Redaction, ReplacesHomeAndUserNameAsWholeFolderNames) {
    struct row {
        const char *               name;
        std::optional<std::string> userprofile, home, username, user;
        const char *               in;
        const char *               want;
    };
    // In "user folder elsewhere" no home is given, so only the name rule works: "\bob\" becomes
    // "\~\" and "bobcat" stays. In "name not a folder stays", "/dave" ends the text without a
    // closing slash and is kept.
    const row rows[] = {
        {"windows profile",
         "C:\\Users\\bob",
         {},
         "bob",
         {},
         "open C:\\Users\\bob\\Pictures\\photo.jpg",
         "open ~\\Pictures\\photo.jpg"},
        {"profile with slashes", "C:\\Users\\bob", {}, "bob", {}, "C:/Users/bob/Pictures", "~/Pictures"},
        {"user folder elsewhere", {}, {}, "bob", {}, "D:\\bob\\photos and bobcat", "D:\\~\\photos and bobcat"},
        {"home", {}, "/home/carol", {}, "carol", "/home/carol/a.png and /srv/carol/b.png", "~/a.png and /srv/~/b.png"},
        {"short user name skipped", {}, {}, "al", "al", "/x/al/y", "/x/al/y"},
        {"drive root profile skipped", "C:\\", {}, {}, {}, "C:\\data", "C:\\data"},
        {"home of three bytes skipped", {}, "/ab", {}, {}, "/ab/c", "/ab/c"},
        {"case matters", {}, "/home/Carol", {}, {}, "/home/carol/x", "/home/carol/x"},
        {"name not a folder stays", {}, {}, {}, "dave", "dave wrote /dave", "dave wrote /dave"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        scoped_env env;
        env.set("USERPROFILE", r.userprofile).set("HOME", r.home).set("USERNAME", r.username).set("USER", r.user);
        EXPECT_EQ(redact_user_paths(r.in), r.want);
    }
}

TEST(Redaction, SkipsValuesThatAreNotUtf8) {
    scoped_env env;
    // At eight bytes this value passes the length check, so only the UTF-8 check can reject it.
    // The test calls redact_user_paths directly, because make_crash_report would replace the bad
    // bytes before redaction.
    env.set("USERPROFILE", std::nullopt)
        .set("HOME", "/home/\xFF\xFE")
        .set("USERNAME", std::nullopt)
        .set("USER", std::nullopt);
    EXPECT_EQ(redact_user_paths("/home/\xFF\xFE/x"), "/home/\xFF\xFE/x");
}

TEST(CrashReportLimits, MessageAndBacktraceAreCutAtCharacterBoundaries) {
    scoped_env env;
    env.set("USERPROFILE", std::nullopt)
        .set("HOME", std::nullopt)
        .set("USERNAME", std::nullopt)
        .set("USER", std::nullopt);
    // 1999 ASCII bytes, then a two-byte character at bytes 1999-2000: 2001 bytes in all.
    const std::string message   = std::string(1999, 'a') + "\xC3\xA9";
    const std::string backtrace = std::string(7998, 'b') + "\xE2\x82\xAC";  // three-byte character over 8000
    const CrashReport report    = make_crash_report(message, "f.cpp:1:1", "main", backtrace);
    EXPECT_EQ(report.message.size(), 1999u);
    // 7998 + 3 is 8001 bytes. A cut at 8000 would keep two of the last character's three bytes, so
    // the whole character goes.
    EXPECT_EQ(report.backtrace.size(), 7998u);

    // Texts below the limits come through unchanged, even when they end in a character of several
    // bytes.
    const CrashReport short_one = make_crash_report("fits \xC3\xA9", "f.cpp:1:1", "main", "0: f\n");
    EXPECT_EQ(short_one.message, "fits \xC3\xA9");
    EXPECT_EQ(short_one.backtrace, "0: f\n");
}

TEST(CrashReportLimits, RedactionHappensBeforeTheCut) {
    scoped_env env;
    env.set("USERPROFILE", std::nullopt)
        .set("HOME", "/home/someone-with-a-long-name")
        .set("USERNAME", std::nullopt)
        .set("USER", std::nullopt);
    std::string message;
    // Each piece is 33 bytes, so the loop stops at 910 pieces, 30030 bytes. Redacted to "~/f "
    // they take 3640 bytes, still enough to fill the limit of 2000. Cutting first would leave 60
    // pieces and a broken "/home/someone-with-a", and both checks below would fail.
    while (message.size() < 30000) {
        message += "/home/someone-with-a-long-name/f ";
    }
    const CrashReport report = make_crash_report(message, "l", "t", "");
    EXPECT_EQ(report.message.size(), 2000u);
    EXPECT_EQ(report.message.find("someone"), std::string::npos);
}

class CrashPublish : public ::testing::Test {
protected:
    // Reads from the current dir_, so a test that changes dir_ also changes where this looks.
    [[nodiscard]] std::string read_report() const { return read_text(dir_ / "crash-pending.json"); }
    // Must stay declared before dir_, whose initialiser calls root_.path(); members are
    // initialised in order of declaration.
    temp_folder               root_;
    std::filesystem::path     dir_ = root_.path() / "data";  // not there yet: publishing makes it
};

TEST_F(CrashPublish, CreatesTheFolderAndNeverReplacesAWaitingReport) {
    const CrashReport first{"first", "a:1:1", "main", "bt"};
    const CrashReport second{"second", "b:2:2", "main", "bt"};
    // Two levels are missing here, "data" and "nested", so making a single folder would not be
    // enough.
    EXPECT_TRUE(publish_crash_report(dir_ / "nested", first));
    EXPECT_FALSE(publish_crash_report(dir_ / "nested", second));
    dir_ /= "nested";
    EXPECT_EQ(read_report(), crash_report_to_json(first));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(CrashPublish, ThreadsFailingTogetherLeaveOneWholeReport) {
    constexpr int            n_threads = 8;
    std::barrier             start(n_threads);
    std::vector<std::thread> threads;
    std::atomic<int>         n_published{0};
    for (int i = 0; i < n_threads; ++i) {
        threads.emplace_back([&, i] {
            // Built before the barrier so that the threads race only in publishing. The long texts
            // make a torn or mixed file likely to fail the parse below.
            const CrashReport report{"failure " + std::to_string(i) + std::string(4000, 'x'), "f:1:1",
                                     "t" + std::to_string(i), std::string(8000, 'b')};
            start.arrive_and_wait();
            n_published += publish_crash_report(dir_, report) ? 1 : 0;
        });
    }
    for (auto & t : threads) {
        t.join();
    }
    EXPECT_EQ(n_published.load(), 1);
    const std::optional<CrashReport> report = crash_report_from_json(read_report());
    ASSERT_TRUE(report);
    // Any of the threads may win, so only the eight bytes that all the messages share are
    // compared.
    EXPECT_EQ(report->message.substr(0, 8), "failure ");
}

}  // namespace
}  // namespace telemetry::detail
