// Member edits in a JSON object's own text, on values whose strings hold brackets, quotes and escapes (the skimmer
// steps over them), and the numbers the JSON library would write back otherwise. The Claude Desktop set-up's tests
// (app/shell/mcp_setup.test.cpp) cover the edits through the file they are made for.
#include "support/json_splice.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonSplice, EditsStepOverStringsAndNestedValues) {
    struct row {
        std::string text, with, without;
    };
    const row rows[] = {
        {R"({"a":"}]\"{[","m":{"k":[1,{"x":"]"}],"z":0}})", R"({"a":"}]\"{[","m":{"k":true,"z":0}})",
         R"({"a":"}]\"{[","m":{"z":0}})"},
        {R"({"m":{"k\\":1,"k":"\\"}})", R"({"m":{"k\\":1,"k":true}})", R"({"m":{"k\\":1}})"},
        {R"({"m" : { } })", R"({"m" : {"k": true } })", R"({"m" : { } })"},
        {R"({"b":["m",{"m":1}]})", R"({"b":["m",{"m":1}],"m": {"k": true}})", R"({"b":["m",{"m":1}]})"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(support::text_with_member(r.text, {"m", "k"}, "true"), r.with);
        EXPECT_EQ(support::text_without_member(r.text, {"m", "k"}), r.without);
    }
}

TEST(JsonSplice, FindsNumbersOutsideStringsOnly) {
    EXPECT_EQ(support::number_changed_by_rewriting(R"({"a":"1e5\"1.50","b":[1,-2,0.5]})"), std::nullopt);
    EXPECT_EQ(support::number_changed_by_rewriting(R"({"a":"\\",  "b":1.50})"), "1.50");
    EXPECT_EQ(support::number_changed_by_rewriting(R"(["]", -0])"), "-0");
}

}  // namespace
