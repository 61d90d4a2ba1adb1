// JSON forms of events and crash reports: what goes on the wire and into the files, and what the readers accept.
#include "event.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace telemetry::detail {
namespace {

// Pins down the exact bytes that the JSON writers produce and the inputs that the readers accept
// or refuse. Most tests walk a table of rows, with SCOPED_TRACE naming the row that failed; others
// write a record and read it back, or feed a whole queue file. Key order is part of what is
// compared: declared order for the files, sorted order for upload bodies. A change to a format
// therefore has to be made here as well.
TEST(EventJson, QueueLineKeepsDeclaredOrderAndLeavesAbsentFieldsOut) {
    struct row {
        const char * name;
        Event        event;
        const char * want;
    };
    const double nan    = std::numeric_limits<double>::quiet_NaN();
    // A whole number held as a double keeps its fraction, so 3.0 is written as 3.0 and not as 3.
    // For 0.1 the writer picks a short text that reads back to the same double.
    const row    rows[] = {
        {"all fields",
            {"batch_run", 3.0, "00112233aabbccdd", 1500},
            R"({"e":"batch_run","d":3.0,"s":"00112233aabbccdd","t":1500})"},
        {"name only", {"app_open", {}, {}, {}}, R"({"e":"app_open"})"},
        {"shortest float", {"app_close", 0.1, {}, {}}, R"({"e":"app_close","d":0.1})"},
        {"not finite is null", {"x", nan, {}, 7}, R"({"e":"x","d":null,"t":7})"},
        {"infinity is null", {"x", std::numeric_limits<double>::infinity(), {}, {}}, R"({"e":"x","d":null})"},
        {"escapes", {"a\"b\n", {}, {}, {}}, R"({"e":"a\"b\n"})"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(event_to_queue_line(r.event), r.want);
    }
}

TEST(EventJson, ReaderAcceptsObjectsAndArraysAndRejectsTheRest) {
    struct row {
        const char *                 text;
        bool                         valid;
        // The expected d and t are compared only for valid rows; rejected rows leave them empty.
        std::optional<double>        d;
        std::optional<std::uint64_t> t;
    };
    // The pairs around a limit belong together: t may be 18446744073709551615 but not one more,
    // and an array needs exactly four elements, so three and five both fail. The row with "d":2
    // shows an integer read as 2.0.
    const row rows[] = {
        {R"({"e":"a","d":2,"s":"x","t":5})", true, 2.0, 5},
        {R"({"t":5,"e":"a"})", true, {}, 5},
        {R"({"e":"a","d":null,"s":null,"t":null})", true, {}, {}},
        {R"({"e":"a","extra":{"e":1,"e":2}})", true, {}, {}},  // unknown keys are ignored whole
        {R"({"e":"a","t":18446744073709551615})", true, {}, 18446744073709551615ull},
        {R"(["a",1.5,"s",9])", true, 1.5, 9},
        {R"(["a",null,null,null])", true, {}, {}},
        {R"({"e":"a","e":"b"})", false, {}, {}},  // duplicate key
        {R"({"e":"a","t":1,"t":1})", false, {}, {}},
        {R"({"d":1})", false, {}, {}},
        {R"({"e":5})", false, {}, {}},
        {R"({"e":"a","t":-1})", false, {}, {}},
        {R"({"e":"a","t":1.5})", false, {}, {}},
        {R"({"e":"a","t":18446744073709551616})", false, {}, {}},
        {R"({"e":"a","d":"1"})", false, {}, {}},
        {R"({"e":"a","s":3})", false, {}, {}},
        {R"(["a",1,"s"])", false, {}, {}},
        {R"(["a",1,"s",2,3])", false, {}, {}},
        {R"("a")", false, {}, {}},
        {"", false, {}, {}},
        {R"({"e":"a")", false, {}, {}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        const std::optional<Event> event = event_from_json(r.text);
        // ASSERT rather than EXPECT: a row with the wrong validity ends the test at once.
        ASSERT_EQ(event.has_value(), r.valid);
        if (event) {
            // Valid rows must therefore all use the name "a".
            EXPECT_EQ(event->e, "a");
            EXPECT_EQ(event->d, r.d);
            EXPECT_EQ(event->t, r.t);
        }
    }
}

TEST(EventJson, QueueFileSkipsBadLinesAndDropsCarriageReturnBeforeLineFeed) {
    // Seven lines, of which four are events. The text that is not JSON, the empty line and the
    // line with "e" twice are dropped, and the order of the rest is kept.
    const std::string text = "{\"e\":\"one\"}\r\n"
                             "not json\n"
                             "\n"
                             "{\"e\":\"two\",\"e\":\"dup\"}\n"
                             "{\"e\":\"three\"}\r\r\n"  // the CR left over is JSON white space
                             "[\"four\",null,null,null]\n"
                             "{\"e\":\"five\"}";  // last line without a line feed
    const std::vector<Event> events = events_from_queue_file(text);
    std::vector<std::string> names;
    for (const auto & e : events) {
        names.push_back(e.e);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one", "three", "four", "five"}));
}

// The queue and the crash file are the program's own, but they are read from the disk: nesting deeper than 512
// levels makes a line or the file invalid before it is parsed, whatever else it holds.
TEST(EventJson, NestingDeeperThanTheBoundIsInvalid) {
    // Builds balanced brackets, so nested(3) is "[[[]]]" and depth is the only thing that can be
    // wrong with the text.
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The surrounding object counts as a level: 511 + 1 is 512, the deepest that is still
    // accepted.
    EXPECT_TRUE(event_from_json(R"({"e":"a","x":)" + nested(511) + "}"));
    EXPECT_TRUE(crash_report_from_json(R"({"message":"m","location":"l","thread":"t","backtrace":"b","x":)" +
                                       nested(511) + "}"));
    // 512 arrays inside the object make 513 levels, the first depth to be refused. The two larger
    // counts check that far deeper input also ends in a plain refusal.
    for (const std::size_t levels : {std::size_t{512}, std::size_t{100000}, std::size_t{10000000}}) {
        SCOPED_TRACE(levels);
        EXPECT_FALSE(event_from_json(R"({"e":"a","x":)" + nested(levels) + "}"));
        EXPECT_FALSE(crash_report_from_json(R"({"message":"m","location":"l","thread":"t","backtrace":"b","x":)" +
                                            nested(levels) + "}"));
        // The deep line stands between two good ones, one an object and one an array, to show that
        // only that line is lost.
        const std::vector<Event> events = events_from_queue_file(
            "{\"e\":\"one\"}\n{\"e\":\"deep\",\"x\":" + nested(levels) + "}\n[\"two\",null,null,null]");
        // Must stop the test when it fails, because the next line reads events[1].
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].e, "two");
    }
}

TEST(EventJson, QueueLineReadsBackToTheSameEvent) {
    // 1234.5678 has no exact binary form. Comparing with == still works, because the number is
    // written with enough digits to give back the same double.
    const Event                event{"app_close", 1234.5678, "0011223344556677", 1234};
    const std::optional<Event> back = event_from_json(event_to_queue_line(event));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->e, event.e);
    EXPECT_EQ(back->d, event.d);
    EXPECT_EQ(back->s, event.s);
    EXPECT_EQ(back->t, event.t);
}

TEST(UploadBody, KeysAreSortedOnTheWire) {
    const upload_identity    who{"zorvik", "0.7.0", "0123456789abcdef0123456789abcdef", "linux"};
    // The three events cover a full one, one without d, and one whose d is NaN. The last must
    // appear as {"d":null,"e":"odd"}: null for a value that is set but not finite, and no key at
    // all for s and t.
    const std::vector<Event> events = {{"batch_run", 2.0, "aaaaaaaaaaaaaaaa", 10},
                                       {"app_open", {}, "aaaaaaaaaaaaaaaa", 0},
                                       {"odd", std::nan(""), {}, {}}};
    EXPECT_EQ(events_body(who, events),
              R"({"app":"zorvik","events":[{"d":2.0,"e":"batch_run","s":"aaaaaaaaaaaaaaaa","t":10},)"
              R"({"e":"app_open","s":"aaaaaaaaaaaaaaaa","t":0},{"d":null,"e":"odd"}],)"
              R"("installId":"0123456789abcdef0123456789abcdef","os":"linux","version":"0.7.0"})");

    // The record declares message first, yet the body starts with app and backtrace, since the
    // sender's fields and the report's are sorted together.
    const CrashReport report{"boom", "engine/x.cpp:3:7", "worker", "0: f\n"};
    EXPECT_EQ(crash_body(who, report),
              R"({"app":"zorvik","backtrace":"0: f\n","installId":"0123456789abcdef0123456789abcdef",)"
              R"("location":"engine/x.cpp:3:7","message":"boom","os":"linux","thread":"worker","version":"0.7.0"})");
}

TEST(CrashFile, WrittenInDeclaredOrderAndReadStrictly) {
    const CrashReport report{"m\xC3\xA9", "a.cpp:1:2", "unnamed", "bt"};
    const std::string text = crash_report_to_json(report);
    EXPECT_EQ(text,
              "{\"message\":\"m\xC3\xA9\",\"location\":\"a.cpp:1:2\",\"thread\":\"unnamed\",\"backtrace\":\"bt\"}");
    // Checked before the next line dereferences the result of a second read.
    ASSERT_TRUE(crash_report_from_json(text));
    EXPECT_EQ(crash_report_from_json(text)->message, report.message);

    struct row {
        const char * text;
        bool         valid;
    };
    // The array form is valid, and so is an unknown key. A missing text, a number in place of one,
    // a repeated key and an array of three are each refused whole, with no partly filled report.
    const row rows[] = {
        {R"(["m","l","t","b"])", true},
        {R"({"message":"m","location":"l","thread":"t","backtrace":"b","x":1})", true},
        {R"({"message":"m","location":"l","thread":"t"})", false},
        {R"({"message":"m","location":"l","thread":"t","backtrace":1})", false},
        {R"({"message":"m","message":"n","location":"l","thread":"t","backtrace":"b"})", false},
        {R"(["m","l","t"])", false},
        {"not json", false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(crash_report_from_json(r.text).has_value(), r.valid);
    }
}

TEST(CrashFile, InvalidUtf8IsReplacedNotDropped) {
    const CrashReport                report{"bad \xFF byte", "l", "t", "b"};
    const std::optional<CrashReport> back = crash_report_from_json(crash_report_to_json(report));
    ASSERT_TRUE(back);
    // The byte FF cannot occur in UTF-8. It becomes EF BF BD, the encoding of the replacement
    // character U+FFFD, and the text around it is kept.
    EXPECT_EQ(back->message, "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace telemetry::detail
