// The wire form of the worker's status and event payloads, and the request channel.
#include "app/worker/events.h"
#include "app/worker/recording_app.h"
#include "app/worker/request.h"
#include "app/worker/status.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

// set_status() is checked from both sides: the events it sends through the handle, and the shared
// status read back afterwards, which holds the last state set.
TEST(WorkerStatus, StartsLoadingAndCarriesTheDeviceOnlyWhenReadyOrWorking) {
    const app::worker::SharedStatus status = app::worker::make_shared_status();
    EXPECT_EQ(app::worker::serialize_status(app::worker::read_status(status)),
              R"({"state":"loading","message":null,"device":null})");

    app::worker::testing::recording_app handle("");
    app::worker::set_status(handle, status, app::worker::status_state::working, std::nullopt, engine::Device::WebGpu);
    app::worker::set_status(handle, status, app::worker::status_state::error, "GPU load failed (a); CPU also failed: b",
                            std::nullopt);
    const auto events = handle.events();
    // ASSERT rather than EXPECT, because the lines below index into events and must not run when
    // one is missing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "zorvik:status");
    EXPECT_EQ(events[0].json, R"({"state":"working","message":null,"device":"WebGpu"})");
    EXPECT_EQ(events[1].json, R"({"state":"error","message":"GPU load failed (a); CPU also failed: b","device":null})");
    EXPECT_EQ(app::worker::read_status(status).state, "error");
}

// The rows would differ if a value were widened to double before printing: 0.95f would then come
// out as 0.949999988079071. The row 1e-7f pins the exponent form, which to_chars picks for being
// shorter than 0.0000001.
TEST(WorkerEvents, FloatsAreShortestSingleDecimalsAndNonFiniteIsNull) {
    struct row {
        float        value;
        const char * want;
    };
    const row rows[] = {
        {0.95f, "0.95"},
        {1.0f, "1"},
        {0.0f, "0"},
        {-0.25f, "-0.25"},
        {1e-7f, "1e-07"},
        {0.1f + 0.2f, "0.3"},  // the float sum is exactly the float nearest 0.3
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(app::worker::json_float(r.value), r.want);
    }
}

TEST(WorkerEvents, RecordsKeepTheirKeyOrderAndWriteNullsForAbsentTexts) {
    // One NaN goes into the score and one into the middle of the box, to show that null takes the
    // number's place and the later coordinates do not move up.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    app::worker::ResultPayload
        result{.id        = 3,
               .ok        = true,
               .kind      = "point",
               .instances = {{.index = 0, .score = nan, .bbox = {0.1f, nan, 0.5f, 1.0f}, .mask_png = "iVBO"}},
               .error     = std::nullopt};
    EXPECT_EQ(app::worker::serialize(result),
              R"({"id":3,"ok":true,"kind":"point","instances":[{"index":0,"score":null,"bbox":[0.1,null,0.5,1],)"
              R"("maskPng":"iVBO"}],"error":null})");
    EXPECT_EQ(app::worker::serialize(app::worker::result_failure(4, "no image open")),
              R"({"id":4,"ok":false,"kind":"text","instances":[],"error":"no image open"})");
    EXPECT_EQ(
        app::worker::serialize(app::worker::erased_failure(5, "nothing to undo")),
        R"({"id":5,"ok":false,"width":0,"height":0,"previewPath":null,"canUndo":false,"error":"nothing to undo"})");
    // The files argument is left to its default here, and the list must still go out as an empty
    // array.
    EXPECT_EQ(app::worker::serialize(app::worker::export_success(6, "clipboard")),
              R"({"id":6,"ok":true,"dest":"clipboard","error":null,"files":[]})");
    EXPECT_EQ(app::worker::serialize(app::worker::export_success(6, "2 files in /o", {"/o/c_1.png", "/o/c_3.png"})),
              R"({"id":6,"ok":true,"dest":"2 files in /o","error":null,"files":["/o/c_1.png","/o/c_3.png"]})");
    // The id is the largest 64-bit unsigned value. It must come out digit for digit, which a
    // signed integer or a double on the way would spoil. The digest is not set, so its key is
    // absent from the expected text.
    EXPECT_EQ(app::worker::serialize(app::worker::OpenedPayload{.id           = 18446744073709551615ull,
                                                                .width        = 4000,
                                                                .height       = 3000,
                                                                .preview_path = "/c/view/1.jpg"}),
              R"({"id":18446744073709551615,"width":4000,"height":3000,"previewPath":"/c/view/1.jpg"})");
    // The path is a, backslash, quote, b.png. JSON escapes the backslash and the quote separately,
    // which makes three backslashes before the quote in the raw string below.
    EXPECT_EQ(
        app::worker::serialize(app::worker::BatchProgressPayload{.id     = 7,
                                                                 .index  = 1,
                                                                 .total  = 3,
                                                                 .path   = "a\\\"b.png",
                                                                 .found  = 0,
                                                                 .output = std::nullopt,
                                                                 .error  = "could not open: x"}),
        R"({"id":7,"index":1,"total":3,"path":"a\\\"b.png","found":0,"output":null,"error":"could not open: x"})");
    EXPECT_EQ(app::worker::serialize(app::worker::BatchProgressPayload{.id     = 7,
                                                                       .index  = 2,
                                                                       .total  = 3,
                                                                       .path   = "/p.jpg",
                                                                       .found  = 1,
                                                                       .output = "/p_erased_2.png",
                                                                       .error  = std::nullopt}),
              R"({"id":7,"index":2,"total":3,"path":"/p.jpg","found":1,"output":"/p_erased_2.png","error":null})");
}

TEST(WorkerEvents, GenericObjectsGoOutWithSortedKeys) {
    // ok is not set here and takes its default, true, even though the batch was cancelled and one
    // file failed: the record does not derive it from the counts.
    EXPECT_EQ(app::worker::serialize(
                  app::worker::BatchDonePayload{.cancelled = true, .exported = 2, .failed = 1, .files = 5, .id = 9}),
              R"({"cancelled":true,"exported":2,"failed":1,"files":5,"id":9,"ok":true})");
    EXPECT_EQ(app::worker::serialize(app::worker::OpenErrorPayload{.id = 2, .message = "could not open image: x"}),
              R"({"id":2,"message":"could not open image: x"})");
    // The single error text must show up under two keys, and ok must be false although the payload
    // has no such member.
    EXPECT_EQ(app::worker::serialize(app::worker::EngineErrorPayload{.error = "engine not loaded: e", .id = 1}),
              R"({"error":"engine not loaded: e","id":1,"message":"engine not loaded: e","ok":false})");
}

// The batch's done event is filled in place, in the room prepare_batch_done made: any counts up to the largest give
// serialize()'s text without a new allocation.
TEST(WorkerEvents, BatchDoneFillsTheRoomMadeForIt) {
    app::worker::testing::recording_app handle("");
    const auto                          ready  = app::worker::prepare_batch_done(handle);
    // The address of the characters is kept because equal text alone would not reveal a
    // reallocation. A string that grows past its capacity moves, and this pointer would then no
    // longer match.
    const char * const                  room   = ready->text().data();
    // The same event is filled three times, from a text of 71 characters up to one of 146, against
    // a room of at least 147. This also shows that nothing of an earlier fill is left behind.
    const app::worker::BatchDonePayload rows[] = {
        {.cancelled = false, .exported = 0, .failed = 0, .files = 0, .id = 0, .ok = false},
        {.cancelled = true, .exported = 12, .failed = 3, .files = 40, .id = 7, .ok = true},
        {.cancelled = true,
         .exported  = UINT64_MAX,
         .failed    = UINT64_MAX,
         .files     = UINT64_MAX,
         .id        = UINT64_MAX,
         .ok        = false},
    };
    for (const auto & r : rows) {
        app::worker::fill_batch_done(*ready, r);
        // Comparing with serialize() ties the handwritten text to the generic one, so a key
        // changed in just one of them fails here.
        EXPECT_EQ(ready->text(), app::worker::serialize(r));
        EXPECT_EQ(ready->text().data(), room) << "the text moved to a new allocation";
    }
}

// An event whose room is shorter than the text ends the thread as a broken invariant instead of writing past it.
class small_room final : public app::worker::ready_event {
public:
    // The longest text needs 147 characters. The opening part takes 30 and fits, then the first
    // number of 20 digits would reach 50, so the fill stops there, partway through the text.
    small_room() { text_.reserve(40); }
    std::string & text() noexcept override { return text_; }
    bool          send() override { return false; }

private:
    std::string text_;
};

TEST(WorkerEventsDeathTest, BatchDoneNeverWritesPastItsRoom) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the process may hold threads of earlier tests
    // Repeats the values of longest_done, which sits in an unnamed namespace in events.cpp and
    // cannot be reached from here.
    const app::worker::BatchDonePayload longest{.cancelled = false,
                                                .exported  = UINT64_MAX,
                                                .failed    = UINT64_MAX,
                                                .files     = UINT64_MAX,
                                                .id        = UINT64_MAX,
                                                .ok        = false};
    // The statement runs in a child process, so ending it leaves the test run alive. Both the exit
    // code and the message are checked: an exception escaping the noexcept fill_batch_done() would
    // abort the process instead of exiting with 101, and would fail this test.
    EXPECT_EXIT(
        {
            small_room ready;
            app::worker::fill_batch_done(ready, longest);
        },
        testing::ExitedWithCode(101), "a batch done text longer than the room made for it");
}

TEST(WorkerEvents, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // In UTF-8 the byte E9 opens a sequence of three bytes, but a dot follows, so it is invalid by
    // itself. It alone becomes U+FFFD (EF BF BD) and the dot is kept.
    EXPECT_EQ(support::json_quote("caf\xE9.png"), "\"caf\xEF\xBF\xBD.png\"");
    // C3 A9 is a valid pair and passes through unchanged, while the tab and the quote get their
    // JSON escapes.
    EXPECT_EQ(support::json_quote("tab\tq\"\xC3\xA9"), "\"tab\\tq\\\"\xC3\xA9\"");
}

TEST(RequestChannel, KeepsOrderPerSenderAndClosesWithTheLastSender) {
    auto [tx, rx]   = app::worker::make_channel<int>();
    // The copy has to be made before tx is moved into the first thread. Afterwards both senders
    // belong to the threads' lambdas and this function keeps no live one, without which receive()
    // would never report the end and the loop below would hang.
    auto        tx2 = tx;
    std::thread a([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(tx.send(i));
        }
    });
    std::thread b([tx2 = std::move(tx2)]() mutable {
        for (int i = 0; i < 1000; ++i) {
            // The offset of 10000 marks the sender: values below it come from thread a, the rest
            // from thread b, and the two ranges cannot overlap with 1000 values each.
            ASSERT_TRUE(tx2.send(10000 + i));
        }
    });
    int         next_a = 0;
    int         next_b = 10000;
    int         n      = 0;
    // Draining starts while the threads may still be sending. The two streams can interleave in
    // any way, so each has its own expected next value, and a lost, repeated or reordered item
    // breaks its own count.
    while (auto v = rx.receive()) {
        if (*v < 10000) {
            EXPECT_EQ(*v, next_a++);
        } else {
            EXPECT_EQ(*v, next_b++);
        }
        ++n;
    }
    EXPECT_EQ(n, 2000);  // receive() returned nullopt only after both senders were gone and the queue drained
    a.join();
    b.join();
}

TEST(RequestChannel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = app::worker::make_request_channel();
    // Sending succeeds although nothing has been received yet: it needs a living receiver, not a
    // waiting one.
    EXPECT_TRUE(tx.send(app::worker::Request{app::worker::Request::Undo{}, 1}));
    {
        // Moving rx into a local of this block ends the receiver at the closing brace. The
        // moved-from rx is still in scope but must no longer keep the channel open.
        const app::worker::request_receiver gone = std::move(rx);
    }
    EXPECT_FALSE(tx.send(app::worker::Request{app::worker::Request::Undo{}, 2}));
    // A sender made without a channel has nowhere to send. It must report false just as one whose
    // receiver is gone.
    EXPECT_FALSE(app::worker::request_sender{}.send(app::worker::Request{app::worker::Request::Undo{}, 3}));
}

}  // namespace
