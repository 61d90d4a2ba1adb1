// The skimmer: what each byte is, whatever the pieces the text comes in, and the two whole-text scans on top of it.
#include "support/json_skimmer.h"

#include <gtest/gtest.h>

#include <string>  // std::string

namespace {

using support::json_byte;

// One letter per byte: o outside, " opening or closing quote, s inside a string, [ and ] brackets; then the depth.
std::string kinds(std::string_view text) {
    support::json_skimmer skim;
    std::string           out;
    for (const char c : text) {
        switch (skim.step(c)) {
        case json_byte::outside: out += 'o'; break;
        case json_byte::string_open: out += '('; break;
        case json_byte::string_inside: out += 's'; break;
        case json_byte::string_close: out += ')'; break;
        case json_byte::bracket_open: out += '['; break;
        case json_byte::bracket_close: out += ']'; break;
        }
    }
    return out + " " + std::to_string(skim.depth());
}

TEST(JsonSkimmer, TellsStringsAndBracketsApart) {
    struct row {
        std::string text, want;
    };
    const row rows[] = {
        {R"({"a":[1, "]"]})", "[(s)o[ooo(s)]] 0"},
        {R"(["\"]", "\\", "\\\"["])", "[(sss)oo(ss)oo(sssss)] 0"},  // escaped quote, escaped backslash, both
        {R"("\u005d]")", "(sssssss) 0"},                            // an escape spelt out is the string's own
        {R"([{"x":[)", "[[(s)o[ 3"},                                // unfinished: the depth says so
        {"]]{", "]][ 1"},                                           // a stray close leaves the depth at 0
        {std::string("\"a\nb\0\"", 6), "(ssss) 0"},                 // any byte inside a string
    };
    for (const auto & r : rows) {
        EXPECT_EQ(kinds(r.text), r.want) << r.text;
    }
}

TEST(JsonSkimmer, FindsEnclosedEndsAndTheFirstBracketTooDeep) {
    const std::string text = R"({"k\"}":["a]", {"b":[]}], "n": 1})";
    EXPECT_EQ(support::json_enclosed_end(text, 0), text.size());
    EXPECT_EQ(support::json_enclosed_end(text, 1), 7u);                      // the key "k\"}"
    EXPECT_EQ(support::json_enclosed_end(text, 8), text.find("], ") + 1);    // the array
    EXPECT_EQ(support::json_enclosed_end(R"(["a", [)", 0), std::size_t{7});  // never closes
    EXPECT_EQ(support::json_enclosed_end(R"("abc\")", 0), std::size_t{6});

    EXPECT_EQ(support::json_nesting_exceeded_at(text, 4), std::string_view::npos);
    EXPECT_EQ(support::json_nesting_exceeded_at(text, 3), text.find("[]"));
    EXPECT_EQ(support::json_nesting_exceeded_at(text, 2), text.find("{\"b\""));
    EXPECT_EQ(support::json_nesting_exceeded_at(R"(["[[[[", [[]]])", 2), 10u);
    EXPECT_EQ(support::json_nesting_exceeded_at("[]", 0), 0u);
    EXPECT_EQ(support::json_nesting_exceeded_at("", 0), std::string_view::npos);
}

}  // namespace
