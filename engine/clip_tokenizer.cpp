// CLIP tokenizer: vocabulary tables, Unicode-aware lower-casing and word splitting (utf8proc), byte-pair merges.
#include "engine/clip_tokenizer.h"

#include "engine/clip_vocab.h"
#include "support/fatal.h"

#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>  // std::min
#include <limits>     // std::numeric_limits

namespace engine {

// Turns text into CLIP token ids and packs them into the fixed row the language encoder takes. The
// constructor inflates the embedded merge list once and fills three tables: byte to id, id to
// string, and id pair to merge rank. After that, encode() sends the text through lower_text(),
// which yields classified characters, cuts these into words and hands each word to encode_word(),
// which starts from byte ids and applies merges. token_row() wraps the result in start and end
// tokens. Ids are computed from table positions, so the order in which the constructor fills
// tokens_ must not change.
static std::string inflate_gzip(std::span<const std::uint8_t> gz) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        support::fatal("clip vocabulary: zlib cannot start");
    }
    std::string out;
    out.resize(4 << 20);
    zs.next_in  = const_cast<Bytef *>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    int rc      = Z_OK;
    while (rc == Z_OK) {
        // total_out counts the bytes written so far. When it reaches the buffer's size, the buffer
        // doubles, so inflate() has room to write in each round.
        if (zs.total_out == out.size()) {
            out.resize(out.size() * 2);
        }
        // Computed anew each round, because resize() may have moved the buffer.
        zs.next_out  = reinterpret_cast<Bytef *>(out.data() + zs.total_out);
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        rc           = inflate(&zs, Z_NO_FLUSH);
    }
    out.resize(zs.total_out);
    inflateEnd(&zs);
    // Only Z_STREAM_END means the whole stream was read and its checksum matched. Input that stops
    // early ends the loop with another code and lands here.
    if (rc != Z_STREAM_END) {
        support::fatal("clip vocabulary: the embedded data is not a whole gzip stream");
    }
    return out;
}

static void append_utf8(std::string & out, std::int32_t cp) {
    std::uint8_t buf[4];
    const auto   n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(n));
}

// Accepts 94 + 12 + 82 = 188 bytes. 0xAD, the soft hyphen, is left out between the last two
// ranges, which is why they are separate.
static bool is_printable_byte(int b) {
    return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}

// Packs two ids into one map key, left id in the high half, so (a, b) and (b, a) differ. Going
// through uint32 first keeps a sign bit in b from spreading over the high half.
static std::uint64_t pair_key(std::int32_t a, std::int32_t b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

clip_tokenizer::clip_tokenizer() {
    // Byte symbols: printable bytes are their own code point, the other 68 bytes U+0100.. in byte order. Ids follow
    // the printable bytes first, then the others.
    std::array<std::string, 256> symbol;
    std::vector<int>             order;
    int                          next_other = 0;
    for (int b = 0; b < 256; ++b) {
        if (is_printable_byte(b)) {
            append_utf8(symbol[b], b);
        }
    }
    for (int b = 0; b < 256; ++b) {
        if (is_printable_byte(b)) {
            order.push_back(b);
        }
    }
    for (int b = 0; b < 256; ++b) {
        if (!is_printable_byte(b)) {
            // Byte 0x00 gets U+0100, and the space, 0x20, being the 33rd such byte, gets U+0120.
            // Every byte thus has a visible symbol that cannot clash with a printable one.
            append_utf8(symbol[b], 0x100 + next_other++);
            order.push_back(b);
        }
    }
    tokens_.reserve(n_tokens);
    std::unordered_map<std::string, std::int32_t> id_of;
    id_of.reserve(n_tokens);
    for (int b : order) {
        // The id is the position in tokens_. For example "a" is byte 0x61, the 65th printable
        // byte, so its id is 64.
        byte_id_[b] = static_cast<std::int32_t>(tokens_.size());
        tokens_.push_back(symbol[b]);
    }
    // The same order again puts each end-of-word symbol exactly 256 above its plain one: "a" is 64
    // and "a</w>" is 320. encode_word() relies on this distance.
    for (int b : order) {
        tokens_.push_back(symbol[b] + "</w>");
    }
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        id_of.emplace(tokens_[i], static_cast<std::int32_t>(i));
    }

    const std::string text = inflate_gzip(clip_vocab_gz());
    std::size_t       pos  = text.find('\n') + 1;  // line 1 is a header
    merge_rank_.reserve(n_merges);
    for (std::size_t rank = 0; rank < n_merges; ++rank) {
        const std::size_t end   = text.find('\n', pos);
        const std::size_t space = text.find(' ', pos);
        // When a line has no space, the search finds one in a later line, which the last test
        // catches. The last merge line that is read must also end in a newline.
        if (end == std::string::npos || space == std::string::npos || space > end) {
            support::fatal("clip vocabulary: too few merge lines");
        }
        const std::string left  = text.substr(pos, space - pos);
        const std::string right = text.substr(space + 1, end - space - 1);
        const auto        l     = id_of.find(left);
        const auto        r     = id_of.find(right);
        // Both halves must be byte symbols or results of earlier lines, so the lines have to be
        // read in file order.
        if (l == id_of.end() || r == id_of.end()) {
            support::fatal("clip vocabulary: a merge names an unknown symbol");
        }
        // Always 512 + rank, since 512 byte symbols come first and each merge adds one entry.
        // encode_word() computes the id that way instead of looking it up.
        const auto id = static_cast<std::int32_t>(tokens_.size());
        merge_rank_.emplace(pair_key(l->second, r->second), static_cast<std::int32_t>(rank));
        tokens_.push_back(left + right);
        id_of.emplace(tokens_.back(), id);
        pos = end + 1;
    }
    // These land at 512 + 48894 = 49406 and at 49407, the values of start_of_text and end_of_text.
    // They are not in id_of, so no merge can name them.
    tokens_.emplace_back("<|startoftext|>");
    tokens_.emplace_back("<|endoftext|>");
}

// Appends the ids of one word to out. The word must not be empty, because its last byte is marked
// as the word's end. "cat" starts as 66, 64, 339 and ends as the single id 2368.
void clip_tokenizer::encode_word(std::string_view word, std::vector<std::int32_t> & out) const {
    std::vector<std::int32_t> parts;
    parts.reserve(word.size());
    for (unsigned char b : word) {
        parts.push_back(byte_id_[b]);
    }
    parts.back() += 256;  // the last symbol ends the word
    // Merge the adjacent pair of lowest rank everywhere it occurs, until no adjacent pair is a merge.
    while (parts.size() > 1) {
        // The maximum value stands for "no merge found"; real ranks stay below n_merges.
        std::int32_t  best     = std::numeric_limits<std::int32_t>::max();
        std::uint64_t best_key = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::uint64_t key = pair_key(parts[i], parts[i + 1]);
            const auto          it  = merge_rank_.find(key);
            if (it != merge_rank_.end() && it->second < best) {
                best     = it->second;
                best_key = key;
            }
        }
        if (best == std::numeric_limits<std::int32_t>::max()) {
            break;
        }
        std::vector<std::int32_t> merged;
        merged.reserve(parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // Goes left to right without overlap: three equal symbols whose pair is the best merge
            // become one merged symbol followed by a single one. Each round shortens parts by at
            // least one, so the outer loop ends.
            if (i + 1 < parts.size() && pair_key(parts[i], parts[i + 1]) == best_key) {
                merged.push_back(static_cast<std::int32_t>(512 + best));
                ++i;
            } else {
                merged.push_back(parts[i]);
            }
        }
        parts.swap(merged);
    }
    out.insert(out.end(), parts.begin(), parts.end());
}

namespace {

// Decides where encode() splits: letters and others form runs of their own kind, a number stands
// alone, and space separates without giving a token.
enum class char_class : std::uint8_t { space, letter, number, other };

// One code point of the lower-cased text, with its UTF-8 bytes (or the raw byte of malformed input).
struct lowered_char {
    std::string bytes;
    char_class  kind;
};

}  // namespace

// The Unicode White_Space property.
static bool is_white_space(std::int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

static char_class classify(std::int32_t cp) {
    // Tested before the category, because tab, newline and U+0085 are control characters to
    // Unicode and would otherwise count as "other".
    if (is_white_space(cp)) {
        return char_class::space;
    }
    switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return char_class::letter;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return char_class::number;
    default: return char_class::other;
    }
}

static bool is_cased(std::int32_t cp) {
    const auto c = utf8proc_category(cp);
    return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT;
}

// Characters that the final-sigma test looks through, such as combining marks, the apostrophe and
// the full stop. The categories cover most of them; the switch below adds single punctuation
// marks.
static bool is_case_ignorable(std::int32_t cp) {
    switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: break;
    }
    switch (cp) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0xB7:
    case 0x387:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A: return true;
    default: return false;
    }
}

// Capital sigma becomes final sigma at the end of a word (the full lower-case mapping's Final_Sigma condition).
static bool is_final_sigma(const std::vector<std::int32_t> & cps, std::size_t i) {
    bool cased_before = false;
    // Walks back to the nearest character that is not ignorable. A malformed byte, being negative,
    // stops the search and counts as uncased. At i = 0 the loop does not run and the answer is
    // false.
    for (std::size_t j = i; j-- > 0;) {
        if (cps[j] < 0 || !is_case_ignorable(cps[j])) {
            cased_before = cps[j] >= 0 && is_cased(cps[j]);
            break;
        }
    }
    if (!cased_before) {
        return false;
    }
    // A cased letter further on means the word continues, so the sigma is not final. Reaching the
    // end of the text means it is.
    for (std::size_t j = i + 1; j < cps.size(); ++j) {
        if (cps[j] < 0 || !is_case_ignorable(cps[j])) {
            return !(cps[j] >= 0 && is_cased(cps[j]));
        }
    }
    return true;
}

// Decodes and lower-cases; a malformed byte is kept as it is (as a negative code point -1 - byte) and counts as
// "other".
static std::vector<lowered_char> lower_text(std::string_view text) {
    std::vector<std::int32_t> cps;
    cps.reserve(text.size());
    const auto * p = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
    std::size_t  i = 0;
    while (i < text.size()) {
        utf8proc_int32_t cp = 0;
        const auto       n  = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0) {
            // The offset of 1 makes any byte value negative, so it cannot be mistaken for a code
            // point: 0xFF becomes -256, and -1 - (-256) gives 255 back below.
            cps.push_back(-1 - static_cast<std::int32_t>(p[i]));
            ++i;
            continue;
        }
        cps.push_back(cp);
        i += static_cast<std::size_t>(n);
    }
    std::vector<lowered_char> out;
    out.reserve(cps.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const std::int32_t cp = cps[k];
        if (cp < 0) {
            out.push_back({std::string(1, static_cast<char>(-1 - cp)), char_class::other});
            continue;
        }
        if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
            out.push_back({"i", char_class::letter});
            std::string dot;
            append_utf8(dot, 0x307);
            // The dot is a combining mark and so classed "other", which makes encode() end the
            // letter run after the "i".
            out.push_back({dot, classify(0x307)});
            continue;
        }
        // The sigma test reads the neighbours in cps, which still holds the text before
        // lower-casing. This is why decoding finishes before this loop starts.
        const std::int32_t lower = (cp == 0x3A3 && is_final_sigma(cps, k)) ? 0x3C2 : utf8proc_tolower(cp);
        std::string        bytes;
        append_utf8(bytes, lower);
        out.push_back({std::move(bytes), classify(lower)});
    }
    return out;
}

// True when the characters from `at` spell `word` (ASCII).
static bool starts_with(const std::vector<lowered_char> & chars, std::size_t at, std::string_view word) {
    // at must not exceed chars.size(), or the unsigned subtraction would wrap around.
    if (chars.size() - at < word.size()) {
        return false;
    }
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (chars[at + k].bytes.size() != 1 || chars[at + k].bytes[0] != word[k]) {
            return false;
        }
    }
    return true;
}

// Each round consumes at least one character. The order of the tests matters: markers and
// contractions begin with "other" characters, so they must be tried before the general run
// swallows those.
std::vector<std::int32_t> clip_tokenizer::encode(std::string_view text) const {
    static constexpr std::string_view contractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
    const std::vector<lowered_char>   chars          = lower_text(text);
    std::vector<std::int32_t>         ids;
    std::size_t                       at      = 0;
    const auto                        word_of = [&](std::size_t from, std::size_t to) {
        std::string word;
        for (std::size_t k = from; k < to; ++k) {
            word += chars[k].bytes;
        }
        encode_word(word, ids);
    };
    while (at < chars.size()) {
        const char_class kind = chars[at].kind;
        if (kind == char_class::space) {
            ++at;
            continue;
        }
        if (starts_with(chars, at, "<start_of_text>")) {
            ids.push_back(start_of_text);
            at += std::string_view("<start_of_text>").size();
            continue;
        }
        if (starts_with(chars, at, "<end_of_text>")) {
            ids.push_back(end_of_text);
            at += std::string_view("<end_of_text>").size();
            continue;
        }
        bool matched = false;
        // Tried only where a word starts, without a look at what follows: "'same" gives "'s" and
        // then "ame". None of the entries is a prefix of another, so their order is free.
        for (std::string_view c : contractions) {
            if (starts_with(chars, at, c)) {
                word_of(at, at + c.size());
                at += c.size();
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }
        std::size_t end = at + 1;
        // A number does not extend, so "2024" becomes four words of one digit each.
        if (kind == char_class::letter || kind == char_class::other) {
            while (end < chars.size() && chars[end].kind == kind) {
                ++end;
            }
        }
        word_of(at, end);
        at = end;
    }
    return ids;
}

std::array<std::int64_t, 32> token_row(const clip_tokenizer & tokenizer, std::string_view text) {
    const std::vector<std::int32_t> ids = tokenizer.encode(text);
    std::array<std::int64_t, 32>    row{};
    // Leaves room for the two end markers: with k = 30 the last id sits at index 30 and
    // end_of_text at 31. An empty text gives the start token, the end token and 30 zeros.
    const std::size_t               k = std::min<std::size_t>(ids.size(), 30);
    row[0]                            = start_of_text;
    for (std::size_t i = 0; i < k; ++i) {
        row[i + 1] = ids[i];
    }
    row[k + 1] = end_of_text;
    return row;
}

}  // namespace engine
