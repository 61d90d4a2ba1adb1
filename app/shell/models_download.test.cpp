/*
 * Runs download_models against HTTP servers on the loopback interface and checks the bytes left on
 * disk, the paths and Range headers each server saw, and the error text. The fixture gives each
 * test a fresh folder in which the licence alone is missing, so a run has just one file to fetch.
 * A test may first put a part file in place for a resume, then starts a server whose handler plays
 * one kind of answer, and starts the download, which blocks until it ends; recorded requests and
 * progress are read after that. Handlers run on the server's threads, so what they capture must
 * outlive the server.
 */
#include "app/shell/models_download.h"

#include "tests/support/loopback_servers.h"
#include "tests/support/temp_folder.h"

#include <unistd.h>  // truncate

#include <chrono>  // std::chrono
#include <thread>  // std::this_thread

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace app::shell {
namespace {

using namespace std::chrono_literals;
using test_support::http_server;
using test_support::read_text;
using test_support::temp_folder;
using test_support::write_text;

// The tests spell out this entry's name "LICENSE" and its 7353 bytes in paths, ranges and error
// texts, so a different first catalogue entry means changing those strings too.
const ModelFile & license = model_catalogue[0];

// The content depends on the position, so bytes joined at a wrong offset show up in a comparison.
// The pattern repeats after 26 bytes: byte 0 is 'a', byte 1 is 'h', and byte 1000 is 'g' (1000 * 7
// % 26 = 6), so a body restarted at byte 0 cannot pass for one that continues at 1000.
std::string license_bytes() {
    std::string bytes(license.file_size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return bytes;
}

// A model folder where every catalogue file but the licence is complete (sparse files of the exact sizes).
struct download_fixture : ::testing::Test {
    // Done once for the suite, before a test starts its server or a second thread, since libcurl's
    // global set-up is best finished while no other thread is using it.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    temp_folder                                          root;
    // Built from root, so root has to stay declared above it: members are initialised in the order
    // of declaration.
    std::filesystem::path                                folder = root.path() / "models" / "zorvik";
    std::atomic<bool>                                    cancel{false};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    // Appends without a lock, which holds up because the vector is read only after the download
    // has returned. A test that runs several downloads collects the reports of all of them here.
    model_progress_fn on_progress = [this](std::uint64_t received, std::uint64_t total) {
        progress.emplace_back(received, total);
    };

    void SetUp() override {
        std::filesystem::create_directories(folder);
        for (const auto & entry : model_catalogue) {
            if (entry.file_name != license.file_name) {
                write_text(folder / entry.file_name, "");
                // Growing an empty file gives it the catalogue size without writing that many
                // bytes. If one of these files were missing or had another size, the run would ask
                // the server for it too and the expected request lists would no longer match.
                ASSERT_EQ(::truncate((folder / entry.file_name).c_str(), static_cast<off_t>(entry.file_size)), 0);
            }
        }
    }
    std::filesystem::path            part() const { return model_part_path(folder, license.file_name); }
    std::expected<void, std::string> run(const http_server & server) {
        // Leaves the stall limit at its default of 1024 bytes per second over 60 s; a test that
        // needs a quicker end calls download_models itself.
        return download_models(folder, server.origin(), cancel, on_progress);
    }
};

TEST_F(download_fixture, FetchesTheMissingFileOnly) {
    http_server server([](const httplib::Request &, httplib::Response & res) {
        res.set_content(license_bytes(), "application/octet-stream");
    });
    ASSERT_TRUE(run(server));
    EXPECT_EQ(read_text(folder / "LICENSE"), license_bytes());
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/models/sam3/LICENSE"});
    // The server records one entry per request, and an empty string means that the request had no
    // Range header.
    EXPECT_EQ(server.ranges(), std::vector<std::string>{""});
    ASSERT_FALSE(progress.empty());
    // Files already in the folder count as received, so the last report names the whole catalogue
    // although just 7353 bytes travelled.
    EXPECT_EQ(progress.back(), std::pair(model_total_bytes, model_total_bytes));
}

TEST_F(download_fixture, NothingMissingMakesNoRequest) {
    write_text(folder / "LICENSE", license_bytes());
    // Status 500 would make the run fail if a request were sent after all.
    http_server server([](const httplib::Request &, httplib::Response & res) { res.status = 500; });
    ASSERT_TRUE(run(server));
    EXPECT_TRUE(server.paths().empty());
    EXPECT_EQ(progress, (std::vector{std::pair(model_total_bytes, model_total_bytes)}));
}

TEST_F(download_fixture, ResumesWithARangeWhenTheServerAnswers206) {
    write_text(part(), license_bytes().substr(0, 1000));
    http_server server([](const httplib::Request &, httplib::Response & res) {
        res.set_content(license_bytes(), "application/octet-stream");  // the server cuts the range itself: 206
    });
    ASSERT_TRUE(run(server));
    EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_EQ(read_text(folder / "LICENSE"), license_bytes());
}

TEST_F(download_fixture, RestartsWhenTheServerIgnoresTheRange) {
    // The filler differs from the real first 1000 bytes, so the final comparison fails if the new
    // body is appended to the part file or leaves some of it standing.
    write_text(part(), std::string(1000, 'x'));
    http_server server([](const httplib::Request &, httplib::Response & res) {
        // A chunked body is one that the test server never cuts to the range: a plain 200 with the whole file.
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink & sink) {
            sink.write(license_bytes().data(), license.file_size);
            sink.done();
            return true;
        });
        // Set by hand because httplib would otherwise answer a request that has a Range header
        // with 206.
        res.status = 200;
    });
    const auto  done = run(server);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_EQ(read_text(folder / "LICENSE"), license_bytes());
}

// An answer with a hand-made Content-Range: a chunked body is one the test server never cuts to the range.
void answer_206(httplib::Response & res, const std::string & content_range, std::string body) {
    res.status = 206;
    // An empty string leaves the header out altogether, which is a different case from a header
    // with an unusable value.
    if (!content_range.empty()) {
        res.set_header("Content-Range", content_range);
    }
    // The provider is called after the handler has returned, so it owns the body instead of
    // referring to the caller's string.
    res.set_chunked_content_provider("application/octet-stream",
                                     [body = std::move(body)](size_t, httplib::DataSink & sink) {
                                         sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                     });
}

TEST_F(download_fixture, RangeAnswerThatDoesNotContinueThePartIsFetchedAgainWhole) {
    struct row {
        const char * content_range;
        size_t       from, length;
    };
    // With 1000 bytes in the part file, only a range that starts at 1000 and names 7353 as the
    // size may be appended. Every row sends 6353 bytes, and 1000 + 6353 = 7353, so the finished
    // length would look right each time and the header alone gives the mismatch away. The last two
    // rows even send the right bytes, but nothing in the answer proves it.
    const row rows[] = {
        {"bytes 0-6352/7353", 0, 6353},        // the missing length, but from the file's first byte
        {"bytes 999-7351/7353", 999, 6353},    // one byte early
        {"bytes 1000-7352/9999", 1000, 6353},  // another file's size
        {"", 1000, 6353},                      // no range named at all
        {"bytes */7353", 1000, 6353},          // not a range
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.content_range);
        // The previous row ended with a complete file, and with that in place the next run would
        // send no request.
        std::filesystem::remove(folder / "LICENSE");
        write_text(part(), license_bytes().substr(0, 1000));
        http_server server([&r](const httplib::Request & req, httplib::Response & res) {
            // The first request asks for a range and gets the bad answer; the repeated one comes
            // without a Range header and gets the whole file.
            if (req.has_header("Range")) {
                answer_206(res, r.content_range, license_bytes().substr(r.from, r.length));
                return;
            }
            res.set_content(license_bytes(), "application/octet-stream");
        });
        const auto  done = run(server);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=1000-", ""}));
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 7353 bytes.
        EXPECT_TRUE(read_text(folder / "LICENSE") == license_bytes()) << "the file holds foreign bytes";
        EXPECT_FALSE(std::filesystem::exists(part()));
    }
}

TEST_F(download_fixture, RangeAnswersToARequestWithoutOne) {
    struct row {
        const char * content_range;
        size_t       from;
        bool         accepted;
    };
    // Without a part file the request starts at byte 0, so a range from 0 is as good as a plain
    // 200. One from byte 5 would leave the file without its first five bytes and is refused.
    const row rows[] = {
        {"bytes 0-7352/7353", 0, true},
        {"", 0, true},  // a 206 without a part file is taken like a 200
        {"bytes 5-7352/7353", 5, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.content_range);
        std::filesystem::remove(folder / "LICENSE");
        // The handler gives the same answer to each request, so in the refused row the second
        // attempt meets the same range and ends the run.
        http_server server([&r](const httplib::Request &, httplib::Response & res) {
            answer_206(res, r.content_range, license_bytes().substr(r.from));
        });
        const auto  done = run(server);
        if (r.accepted) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_TRUE(read_text(folder / "LICENSE") == license_bytes()) << "the file holds foreign bytes";
            EXPECT_EQ(server.ranges(), std::vector<std::string>{""});
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "downloading LICENSE: the server sent Content-Range \"bytes 5-7352/7353\" for a "
                                "request from byte 0");
        EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", ""})) << "asked again once";
        EXPECT_FALSE(std::filesystem::exists(folder / "LICENSE"));
        // Nothing of the refused bodies stays behind, so a later run starts at byte 0 and not from
        // bytes that belong at offset 5.
        EXPECT_FALSE(std::filesystem::exists(part()));
    }
}

TEST_F(download_fixture, OverlongPartFileIsFetchedAgainWithoutRange) {
    // Exactly the full length already counts as too long to resume: no byte is left to ask for,
    // and the content is wrong here, so a rename on length alone would install 7353 times 'x'.
    write_text(part(), std::string(license.file_size, 'x'));
    http_server server([](const httplib::Request &, httplib::Response & res) {
        res.set_content(license_bytes(), "application/octet-stream");
    });
    ASSERT_TRUE(run(server));
    EXPECT_EQ(server.ranges(), std::vector<std::string>{""});
    EXPECT_EQ(read_text(folder / "LICENSE"), license_bytes());
}

// A body that goes on past the end of the file: the bytes of the file, then `extra` more, in chunks of 64 KiB.
void answer_overlong(httplib::Response & res, std::string head, size_t extra) {
    // The provider is called again and again until it reports done, so it carries its own state:
    // sent counts the extra bytes, not the head. With extra = 1 a single call sends the head and
    // one 'z'; with 64 MiB it takes 1024 calls.
    res.set_chunked_content_provider("application/octet-stream",
                                     [head = std::move(head), extra,
                                      sent = size_t{0}](size_t, httplib::DataSink & sink) mutable {
                                         // A write fails once the client has hung up, which is
                                         // expected here, since the download stops reading at the
                                         // catalogue size; returning false then ends the answer
                                         // early.
                                         if (sent == 0 && !sink.write(head.data(), head.size())) {
                                             return false;
                                         }
                                         const std::string chunk(std::min<size_t>(65536, extra - sent), 'z');
                                         if (sent < extra && !sink.write(chunk.data(), chunk.size())) {
                                             return false;
                                         }
                                         sent += chunk.size();
                                         if (sent >= extra) {
                                             sink.done();
                                         }
                                         return true;
                                     });
}

TEST_F(download_fixture, BodyLongerThanTheFileIsCutAndFetchedAgainWhole) {
    struct row {
        const char * name;
        bool         resumed;  // a part file of 1000 bytes, continued by a 206 that runs on
        size_t       extra;
    };
    // One byte is the smallest excess there is, and 64 MiB shows that the surplus is cut off and
    // not stored. The resumed row checks that the limit counts the 1000 bytes already on disk, so
    // just 6353 more are taken.
    const row rows[] = {
        {"one byte more", false, 1},
        {"a flood", false, size_t{64} << 20},
        {"a range that runs on", true, size_t{1} << 20},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(folder / "LICENSE");
        std::filesystem::remove(part());
        if (r.resumed) {
            write_text(part(), license_bytes().substr(0, 1000));
        }
        // Declared ahead of the server because the handler changes it by reference for as long as
        // the server runs. Only the first answer of each row is too long.
        int         answered = 0;
        http_server server([&](const httplib::Request & req, httplib::Response & res) {
            if (++answered > 1) {
                res.set_content(license_bytes(), "application/octet-stream");
                return;
            }
            if (req.has_header("Range")) {
                res.status = 206;
                // This range fits the part file and the catalogue size, so it passes the header
                // check and the excess can be noticed only while the body arrives.
                res.set_header("Content-Range", "bytes 1000-7352/7353");
                answer_overlong(res, license_bytes().substr(1000), r.extra);
                return;
            }
            answer_overlong(res, license_bytes(), r.extra);
        });
        const auto  done = run(server);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(server.ranges(), (std::vector<std::string>{r.resumed ? "bytes=1000-" : "", ""}));
        EXPECT_TRUE(read_text(folder / "LICENSE") == license_bytes()) << "the file holds foreign bytes";
        EXPECT_FALSE(std::filesystem::exists(part()));
    }
}

TEST_F(download_fixture, ServerThatAlwaysSendsTooMuchFailsAfterTheSecondRequest) {
    http_server server([](const httplib::Request &, httplib::Response & res) {
        answer_overlong(res, license_bytes(), size_t{64} << 20);
    });
    const auto  done = run(server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "downloading LICENSE: the server sent more than the 7353 bytes of the file");
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", ""}));
    EXPECT_FALSE(std::filesystem::exists(folder / "LICENSE"));
    // The cut body of the second attempt stays at 7353 bytes even though the server offered 64 MiB
    // more.
    EXPECT_TRUE(read_text(part()) == license_bytes()) << "the part file holds the file's bytes and nothing more";
}

TEST_F(download_fixture, ErrorStatusKeepsThePartFile) {
    // 416 is the one a server gives when it cannot serve the requested range; it is treated like
    // the others and does not cost the part file.
    for (const int status : {404, 416, 503}) {
        SCOPED_TRACE(status);
        write_text(part(), "abc");
        http_server server([status](const httplib::Request &, httplib::Response & res) {
            res.status = status;
            res.set_content("no such file", "text/plain");
        });
        const auto  done = run(server);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("downloading LICENSE: ")) << done.error();
        EXPECT_NE(done.error().find(std::to_string(status)), std::string::npos) << done.error();
        // The text of the error page must not end up behind the three bytes already there, or the
        // next resume would build on it.
        EXPECT_EQ(read_text(part()), "abc");
    }
}

// Takes one folder through three servers: a short answer leaves a part file, a good server
// completes it, and a long answer leaves a part file that may not be resumed.
TEST_F(download_fixture, WrongLengthIsReportedAndResumedOrRestarted) {
    http_server short_server([](const httplib::Request &, httplib::Response & res) {
        // The answer announces the 5000 bytes it sends, so the transfer itself succeeds and the
        // shortfall shows only against the catalogue size.
        res.set_content(license_bytes().substr(0, 5000), "application/octet-stream");
        res.status = 200;
    });
    auto        done = run(short_server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "LICENSE: got 5000 bytes, expected 7353 \u2014 will resume on retry");
    EXPECT_EQ(std::filesystem::file_size(part()), 5000u);
    EXPECT_FALSE(std::filesystem::exists(folder / "LICENSE"));

    http_server full_server([](const httplib::Request &, httplib::Response & res) {
        res.set_content(license_bytes(), "application/octet-stream");
    });
    ASSERT_TRUE(run(full_server));
    EXPECT_EQ(full_server.ranges(), std::vector<std::string>{"bytes=5000-"});
    EXPECT_EQ(read_text(folder / "LICENSE"), license_bytes());

    std::filesystem::remove(folder / "LICENSE");
    http_server long_server([](const httplib::Request &, httplib::Response & res) {
        // These are 7353 + 5 = 7358 bytes, and the repeated request gets them again, so the run
        // fails and leaves a part file of 7353 bytes for the step below.
        res.set_content(license_bytes() + "extra", "application/octet-stream");
        res.status = 200;
    });
    done = run(long_server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "downloading LICENSE: the server sent more than the 7353 bytes of the file");
    ASSERT_TRUE(run(full_server));  // a part file of the whole length is not trusted: the file is fetched whole
    // The same server already recorded "bytes=5000-" for the resume above, hence the look at the
    // last entry only.
    EXPECT_EQ(full_server.ranges().back(), "");
    EXPECT_EQ(read_text(folder / "LICENSE"), license_bytes());
}

TEST_F(download_fixture, DroppedConnectionIsAnInterruption) {
    http_server server([](const httplib::Request &, httplib::Response & res) {
        // The full length is announced up front, so closing after 3000 bytes is an error to
        // libcurl. That is what makes this an interruption and not the "got 5000 bytes" case of a
        // body that ends properly.
        res.set_content_provider(license.file_size, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink & sink) {
                                     if (offset >= 3000) {
                                         return false;  // the server gives up mid-body
                                     }
                                     sink.write(license_bytes().data(), 3000);
                                     return true;
                                 });
    });
    const auto  done = run(server);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("LICENSE interrupted: ")) << done.error();
    EXPECT_EQ(read_text(part()), license_bytes().substr(0, 3000));
}

TEST_F(download_fixture, ShortChunkedBodyIsReportedAndKept) {
    http_server server([](const httplib::Request &, httplib::Response & res) {
        // A chunked body names no length and this one is closed in good order, so libcurl has
        // nothing to complain about; the comparison with the catalogue size has to catch the
        // missing 2353 bytes.
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink & sink) {
            sink.write(license_bytes().data(), 5000);
            sink.done();
            return true;
        });
    });
    const auto  done = run(server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "LICENSE: got 5000 bytes, expected 7353 \u2014 will resume on retry");
    EXPECT_EQ(read_text(part()), license_bytes().substr(0, 5000));
}

TEST_F(download_fixture, StallWithoutCancelEndsAsAnInterruptionAndKeepsThePart) {
    // The lambda may refer to the server it is passed to because it runs only when a request
    // arrives, after construction.
    http_server server([&](const httplib::Request &, httplib::Response & res) {
        res.set_content_provider(license.file_size, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink & sink) {
                                     if (offset == 0) {
                                         sink.write(license_bytes().data(), 3000);
                                         return true;
                                     }
                                     // Then silence, ended only by the test (or after 20 s, so that a
                                     // transfer without a limit fails the test instead of hanging it).
                                     const auto until = std::chrono::steady_clock::now() + 20s;
                                     while (!server.stopping() && std::chrono::steady_clock::now() < until) {
                                         std::this_thread::sleep_for(10ms);
                                     }
                                     return false;
                                 });
    });
    const auto  started = std::chrono::steady_clock::now();
    // A limit of 1024 bytes per second over one second lets the silence end the transfer soon
    // after the first 3000 bytes.
    const auto  done    = download_models(folder, server.origin(), cancel, on_progress, {1024, 1s});
    ASSERT_FALSE(done);
    // Well below the 20 s after which the server gives up, so it was the client that ended the
    // transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(done.error().starts_with("LICENSE interrupted: ")) << done.error();
    EXPECT_EQ(read_text(part()), license_bytes().substr(0, 3000));
}

TEST_F(download_fixture, RedirectsAreFollowedAndALoopFailsBeforeTheBody) {
    http_server moved([](const httplib::Request & req, httplib::Response & res) {
        // Just the original path is redirected; the target lies outside "/models/" and delivers
        // the file, so the chain ends after one hop.
        if (req.path.starts_with("/models/")) {
            res.set_redirect("/mirror/LICENSE");
            return;
        }
        res.set_content(license_bytes(), "application/octet-stream");
    });
    auto        done = run(moved);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(moved.paths(), (std::vector<std::string>{"/models/sam3/LICENSE", "/mirror/LICENSE"}));
    EXPECT_EQ(read_text(folder / "LICENSE"), license_bytes());

    std::filesystem::remove(folder / "LICENSE");
    write_text(part(), "abc");
    http_server looping([](const httplib::Request & req, httplib::Response & res) {
        // Each answer points back to the path just asked for, so the client has to stop by itself.
        // The answers also have a body, which must not be added to the "abc" of the part file.
        res.set_redirect(req.path);
        res.set_content("see elsewhere", "text/plain");
    });
    done = run(looping);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("downloading LICENSE: ")) << done.error();
    EXPECT_EQ(read_text(part()), "abc");
}

// A body that trickles in: 100 bytes every 30 ms, so progress reports and cancellation have time to happen.
http_server::handler trickle(const http_server * const * self) {
    // Takes the address of a pointer because the handler has to exist before the server does. The
    // caller fills the pointer in after construction and before the download, so it is set when
    // the first request comes.
    return [self](const httplib::Request &, httplib::Response & res) {
        res.set_content_provider(license.file_size, "application/octet-stream",
                                 [self](size_t offset, size_t, httplib::DataSink & sink) {
                                     // Lets a server that is shutting down end the answer at the
                                     // next piece instead of trickling to the end.
                                     if ((*self)->stopping()) {
                                         return false;
                                     }
                                     // The file takes 74 pieces, the last one of 53 bytes, so a
                                     // whole transfer lasts at least 2.2 s. At roughly 3300 bytes
                                     // per second it stays above the default stall limit.
                                     const size_t n = std::min<size_t>(100, license.file_size - offset);
                                     sink.write(license_bytes().data() + offset, n);
                                     std::this_thread::sleep_for(30ms);
                                     return true;
                                 });
    };
}

TEST_F(download_fixture, ReportsProgressAtMostEvery200Ms) {
    const http_server * self = nullptr;
    http_server         server(trickle(&self));
    self               = &server;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(server));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_GE(progress.size(), 3u);
    // The files already present are counted from the start, so reports made during the transfer
    // lie above this sum.
    const std::uint64_t before = model_total_bytes - license.file_size;
    // The last piece may itself fall due for a report, so only the final report is sure to be whole; every
    // earlier one lies within the transfer.
    for (size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_GT(progress[i].first, before);
        EXPECT_LE(progress[i].first, model_total_bytes);
        EXPECT_EQ(progress[i].second, model_total_bytes);
    }
    // The closing report is not bound to the interval and is left out of the count. A run of 2.25
    // s allows 11 others, as the division drops the remainder.
    EXPECT_LE(progress.size() - 1, static_cast<size_t>(elapsed / model_progress_interval));
}

TEST_F(download_fixture, CancelStopsAtTheNextPieceAndKeepsThePart) {
    const http_server * self = nullptr;
    http_server         server(trickle(&self));
    self            = &server;
    // Replaces the recording callback before run passes it on, so the first progress report sets
    // the flag while the transfer is under way, with no second thread or timing involved.
    on_progress     = [this](std::uint64_t, std::uint64_t) { cancel = true; };
    const auto done = run(server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "download cancelled");
    const auto kept = std::filesystem::file_size(part());
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, license.file_size);
    // Whatever was kept has to be an exact beginning of the file, or the next run could not
    // continue it.
    EXPECT_EQ(read_text(part()), license_bytes().substr(0, kept));
}

TEST_F(download_fixture, CancelEndsAStalledTransfer) {
    http_server server([&](const httplib::Request &, httplib::Response & res) {
        res.set_content_provider(license.file_size, "application/octet-stream",
                                 [&](size_t, size_t, httplib::DataSink &) {
                                     // With no piece of the body arriving, the flag can be noticed
                                     // only while the transfer is waiting.
                                     while (!server.stopping()) {
                                         std::this_thread::sleep_for(10ms);  // never sends a byte
                                     }
                                     return false;
                                 });
    });
    std::thread canceller([this] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    const auto  started = std::chrono::steady_clock::now();
    const auto  done    = run(server);
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole program.
    canceller.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "download cancelled");
    // Far below the default stall period of 60 s, so the flag and not the stall limit ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(download_fixture, UnreachableHostAndUnusableFolder) {
    // Expects nothing to listen on port 1 of this machine, so the connection fails before any
    // answer.
    auto done = download_models(folder, "http://127.0.0.1:1", cancel, on_progress);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("downloading LICENSE: ")) << done.error();

    write_text(root.path() / "file", "x");
    // A regular file stands where a parent folder is needed, so creating the model folder fails
    // and its OS error text is returned.
    done = download_models(root.path() / "file" / "models", "http://127.0.0.1:1", cancel, on_progress);
    EXPECT_EQ(done.error(), "Not a directory (os error 20)");
    // An error in place of the folder comes back word for word, without a "downloading" prefix.
    done = download_models(std::unexpected(std::string("unknown path")), "http://127.0.0.1:1", cancel, on_progress);
    EXPECT_EQ(done.error(), "unknown path");
}

TEST(ModelDownloadPayloads, Json) {
    EXPECT_EQ(model_progress_json(5, 9), R"({"received":5,"total":9})");
    EXPECT_EQ(model_error_json("a \"b\" \u2014"), "{\"message\":\"a \\\"b\\\" \u2014\"}");
}

}  // namespace
}  // namespace app::shell
