// The id read from a line's top level: what counts as the id, hostile lines, and lines fed in pieces.
#include "app/mcp-server/request_id.h"

#include <gtest/gtest.h>

#include <string>  // std::string
#include <vector>  // std::vector

namespace {

using json = nlohmann::json;

json id_of(std::string_view line, std::size_t piece) {
    mcp::request_id_scanner scanner;
    for (std::size_t at = 0; at < line.size(); at += piece) {
        scanner.feed(line.substr(at, piece));
    }
    return scanner.id();
}

std::string repeated(std::string_view text, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) {
        out += text;
    }
    return out;
}

TEST(RequestId, ReadsTheTopLevelIdOfAnyLineAndNullWhereThereIsNone) {
    using namespace std::string_literals;
    const std::string                               deep = repeated("[", 100000) + repeated("]", 100000);
    const json                                      none;
    const std::vector<std::pair<std::string, json>> cases = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 7},
        {R"({"jsonrpc":"2.0","id":"call-1","method":"ping"})", "call-1"},
        {R"({"id":-5})", -5},
        {" \t{ \"id\" : 12 , \"a\" : [ ] , \"b\" : { } }\r", 12},
        {R"({"id":"\u00e9\"}]["})", "\u00e9\"}]["},
        // After a value nested far deeper than any limit, in objects and in arrays.
        {R"({"params":{"a":)" + deep + R"(},"id":"late"})", "late"},
        {R"({"p":)" + repeated(R"({"a":)", 100000) + "1" + repeated("}", 100000) + R"(,"id":3})", 3},
        // Brackets and quotes inside strings do not count.
        {R"({"p":["]]]}}}\"[[{{","{"],"id":3})", 3},
        {R"({"p":")}]}]}\\","id":4})", 4},
        // Keys are read with their escapes.
        {R"({"\u0069d":5})", 5},
        {R"({"i\u0064":5})", 5},
        {R"({"\"id":5})", none},
        {R"({"id\u0000":5})", none},
        {R"({"ID":5})", none},
        {R"({")" + std::string(100, 'x') + R"(":1,"id":2})", 2},
        // Only the top level counts.
        {R"({"params":{"id":9}})", none},
        {R"({"params":[{"id":9}],"method":"ping"})", none},
        // The last of repeated ids counts, as when the line is parsed whole.
        {R"({"id":1,"id":2})", 2},
        {R"({"id":1,"id":null})", none},
        {R"({"id":"a","x":1,"id":[1]})", none},
        {R"({"id":[1],"id":"b"})", "b"},
        // Only strings and integers are ids.
        {R"({"id":null})", none},
        {R"({"id":true})", none},
        {R"({"id":1.5})", none},
        {R"({"id":1e3})", none},
        {R"({"id":01})", none},
        {R"({"id":{"a":1}})", none},
        {R"({"id":99999999999999999999999})", none},
        {R"({"id":")" + std::string(mcp::max_request_id_bytes, 'x') + R"("})", none},
        {R"({"id":")" + std::string(mcp::max_request_id_bytes - 2, 'x') + R"("})",
         std::string(mcp::max_request_id_bytes - 2, 'x')},
        // NUL bytes: inside a nested string they are skipped; in the id or around the object the line is broken.
        {"{\"id\":1,\"p\":[\"a\0b\"]}"s, 1},
        {"{\"id\":\"a\0b\"}"s, none},
        {"{\"id\":1}\0"s, none},
        {"\0{\"id\":1}"s, none},
        // A UTF-8 byte-order mark before everything else is skipped, as the JSON library does; anywhere else, or
        // cut short, the line is broken.
        {"\xEF\xBB\xBF{\"id\":8}", 8},
        {"\xEF\xBB\xBF \t{\"id\":8}", 8},
        {"\xEF\xBB\xBF{\"p\":" + deep + ",\"id\":\"late\"}", "late"},
        {" \xEF\xBB\xBF{\"id\":8}", none},
        {"\xEF\xBB{\"id\":8}", none},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"id\":8}", none},
        {"{\"id\":8}\xEF\xBB\xBF", none},
        // Not one object.
        {"", none},
        {R"([{"id":1}])", none},
        {R"("id")", none},
        {R"({"id":1} {"id":2})", none},
        {R"({"id":1}})", none},
        {R"({"id":1)", none},
        {R"({"id":1,"p":[[[})", none},
        {R"({"id":1,"p":]})", none},
        {R"({"id":"abc})", none},
        {R"({"id" 1})", none},
        {R"({"id":1,})", none},
        {R"({,"id":1})", none},
        {R"({id:1})", none},
    };
    for (const auto & [line, want] : cases) {
        for (const std::size_t piece : {line.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
            EXPECT_EQ(id_of(line, piece), want) << line.substr(0, 80) << " (fed in pieces of " << piece << ")";
        }
        // Where the JSON library reads the line as an object, the scanner finds the id the server would read (ids
        // it does not keep aside; the library takes a NUL for the end of its input, the scanner does not).
        const json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object() && line.find('\0') == std::string::npos &&
            parsed.value("id", json()).dump().size() <= mcp::max_request_id_bytes) {
            const json id = parsed.value("id", json());
            EXPECT_EQ(want, mcp::is_valid_request_id(id) ? id : json()) << line.substr(0, 80);
        }
    }
}

}  // namespace
