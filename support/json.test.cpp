// The strict reader's bound on nesting: where it refuses and what it says, and that a value at the bound can be
// copied and written on the smallest stack a reading thread has. And that a released value goes without allocating.
#include "support/json.h"

#include "support/thread.h"
#include "tests/support/failing_allocations.h"

#include <gtest/gtest.h>

namespace {

std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

std::string nested_objects(std::size_t levels) {
    std::string text;
    for (std::size_t k = 0; k < levels; ++k) {
        text += R"({"a":)";
    }
    text += "1";
    return text + std::string(levels, '}');
}

// Both readers give the same answer; the error text, or "" when the text is read.
std::string refusal(const std::string & text) {
    const auto plain   = support::parse_json(text);
    const auto ordered = support::parse_json_in_order(text);
    EXPECT_EQ(plain.has_value(), ordered.has_value());
    if (plain.has_value() != ordered.has_value()) {
        return "the readers disagree";
    }
    EXPECT_EQ(plain ? "" : plain.error(), ordered ? "" : ordered.error());
    return plain ? "" : plain.error();
}

using namespace std::string_literals;

TEST(JsonReader, RefusesNestingDeeperThanTheBoundBeforeParsing) {
    static_assert(support::max_json_nesting == 512);
    const std::string deeper = "arrays and objects nested deeper than 512 levels at ";
    struct row {
        std::string text;
        std::string error;
    };
    const row rows[] = {
        {nested_arrays(512), ""},
        {nested_objects(512), ""},
        {nested_arrays(513), deeper + "line 1, column 513"},
        {nested_objects(513), deeper + "line 1, column 2561"},
        {nested_arrays(100000), deeper + "line 1, column 513"},
        {nested_arrays(10000000), deeper + "line 1, column 513"},
        {nested_objects(100000), deeper + "line 1, column 2561"},
        // The place is counted in lines and bytes as the reader's own errors are.
        {"{\n  \"x\": \"[[[\",\n  \"y\": " + nested_arrays(100000) + "}", deeper + "line 3, column 519"},
        // Brackets inside strings are no nesting; a broken text is measured all the same.
        {"[\"" + std::string(100000, '[') + "\"]", ""},
        {"[\"\\\"" + std::string(100000, '{') + "\"]", ""},
        {"]]]" + std::string(513, '['), deeper + "line 1, column 516"},
        {"\"" + std::string(600, '['), "invalid string: missing closing quote at line 1, column 602"},
        // A raw NUL byte, which the library would take for the end of the text, is refused where it is.
        {"{\"a\": 1}\0{\"b\":"s, "NUL byte at line 1, column 9"},
        {"{\n\"a\": \"x\0y\"}"s, "NUL byte at line 2, column 8"},
        // The byte-order mark is refused first, as before.
        {"\xEF\xBB\xBF" + nested_arrays(100000), "byte-order mark before the value at line 1, column 1"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text.substr(0, 40) + "... (" + std::to_string(r.text.size()) + " bytes)");
        EXPECT_EQ(refusal(r.text), r.error);
    }
}

TEST(JsonReader, ValueAtTheBoundCopiesAndWritesOnATwoMebibyteStack) {
    bool done    = false;
    auto started = support::run_on_own_thread("deep json", std::size_t{2} << 20, [&done] {
        for (const std::string & text : {nested_arrays(512), nested_objects(512)}) {
            const auto plain   = support::parse_json(text);
            const auto ordered = support::parse_json_in_order(text);
            ASSERT_TRUE(plain && ordered);
            const support::json         copy         = plain->value;
            const support::ordered_json ordered_copy = *ordered;
            EXPECT_EQ(support::compact_json(copy), text);
            EXPECT_EQ(support::parse_json_in_order(support::pretty_json(ordered_copy)), ordered_copy);
        }
        done = true;
    });
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(done);
}

// A released value goes without allocating: destroying a non-empty array or object would allocate, where a failure
// ends the process.
TEST(ReleaseJson, LeavesNothingForTheDestructorToAllocate) {
    support::json value = support::json::parse(R"({"a":[1,{"b":[2,"x"]}],"c":{"d":{}},"e":[[]]})");
    {
        test_support::failing_allocation fail(1, 1);
        support::release_json(value);
        EXPECT_TRUE(value.is_object() && value.empty());
        support::json gone = std::move(value);
        gone               = nullptr;
        EXPECT_FALSE(fail.happened());
    }
    support::json scalar = "stays";
    support::release_json(scalar);
    EXPECT_EQ(scalar, "stays");
}

}  // namespace
