// The CLIP tokenizer against the reference token rows, and the row rules around it.
#include "engine/clip_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Checks the tokenizer from outside, through encode(), token() and token_row(). All tests share
// one instance, built on first use, since building it inflates and indexes the whole vocabulary.
// One test compares rows with a reference file named by an environment variable, for which the
// helpers decode JSON strings; the others check fixed ids and the rules for cutting and filling a
// row.
const engine::clip_tokenizer & tokenizer() {
    static const engine::clip_tokenizer tok;
    return tok;
}

// Encodes by hand, independently of the library the tokenizer uses. The leading byte gives the
// length and each later byte carries six bits: U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string & out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes a JSON string literal (with its quotes).
std::string json_string(std::string_view s) {
    std::string out;
    // Starts after the opening quote and stops before the closing one.
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        const char e = s[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
            // Here i stands on the "u", so the four hex digits begin at i + 1. Adding 4 leaves i
            // on the last digit, and the loop's own step moves past it.
            std::uint32_t cp = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
            i += 4;
            // Characters above U+FFFF come as two escapes that form one code point: D83D and DE00
            // give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i + 1, 2) == "\\u") {
                const std::uint32_t lo = std::stoul(std::string(s.substr(i + 3, 4)), nullptr, 16);
                cp                     = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
            }
            append_utf8(out, cp);
            break;
        }
        default: out += e; break;
        }
    }
    return out;
}

}  // namespace

// Each line holds a JSON string, a tab and comma-separated ids. Without the environment variable
// the test fails rather than being skipped.
TEST(ClipTokenizer, ReferenceRows) {
    const char * path = std::getenv("ZORVIK_CLIP_TOKEN_ROWS");
    ASSERT_NE(path, nullptr) << "ZORVIK_CLIP_TOKEN_ROWS names the reference rows";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string line;
    int         n_rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto                   tab    = line.find('\t');
        const auto                   prompt = json_string(std::string_view(line).substr(0, tab));
        std::array<std::int64_t, 32> want{};
        std::stringstream            values(line.substr(tab + 1));
        std::string                  v;
        for (std::size_t i = 0; std::getline(values, v, ','); ++i) {
            // at() throws when a line has more than 32 values; a shorter line leaves zeros at the
            // end.
            want.at(i) = std::stoll(v);
        }
        EXPECT_EQ(engine::token_row(tokenizer(), prompt), want) << "prompt: " << prompt;
        ++n_rows;
    }
    // Keeps an empty or nearly empty file from passing without a real comparison.
    EXPECT_GT(n_rows, 10);
}

// Pins the positions the merging arithmetic depends on: plain bytes from 0, word-ending ones from
// 256, merges from 512. The last merge is 512 + 48893 = 49405.
TEST(ClipTokenizer, VocabularyLayout) {
    const auto & tok = tokenizer();
    EXPECT_EQ(tok.token(64), "a");
    EXPECT_EQ(tok.token(320), "a</w>");
    EXPECT_EQ(tok.token(188), "\xC4\x80") << "byte 0x00 is U+0100";
    EXPECT_EQ(tok.token(512), "in") << "the first merge";
    EXPECT_EQ(tok.token(49405), "jekyll</w>") << "the last merge used";
    EXPECT_EQ(tok.token(49407), "<|endoftext|>");
}

TEST(ClipTokenizer, RowRules) {
    const auto & tok = tokenizer();
    // 45 words of one token each: the row keeps the first 30 between the start and end tokens.
    std::string text;
    for (int i = 0; i < 45; ++i) {
        text += "cat ";
    }
    const auto row = engine::token_row(tok, text);
    EXPECT_EQ(row[0], engine::start_of_text);
    for (int i = 1; i <= 30; ++i) {
        EXPECT_EQ(row[i], 2368) << i;
    }
    EXPECT_EQ(row[31], engine::end_of_text);

    const struct {
        const char *              text;
        std::vector<std::int32_t> ids;
    } rows[] = {
        {"<start_of_text>cat", {engine::start_of_text, 2368}},
        {"<END_OF_TEXT>", {engine::end_of_text}},  // markers match after lower-casing
        {"\t\n \xC2\xA0\xE3\x80\x80", {}},         // white space (Unicode White_Space) gives nothing
        {"x'S", {343, 568}},                       // a contraction, after lower-casing
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(tok.encode(r.text), r.ids);
    }
    // A run of other characters takes the "<" along, so the marker behind it is not recognised.
    const auto ids = tok.encode("!<end_of_text>");
    // The run is "!<", after which "end" starts a word of its own.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), engine::end_of_text), 0);
    // Bytes that are not UTF-8 are still encoded, one byte symbol each at worst.
    EXPECT_FALSE(tok.encode("\xFF\xFE").empty());
}
