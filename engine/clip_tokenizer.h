// The CLIP byte-pair-encoding tokenizer over the standard CLIP vocabulary (embedded in the library at build
// time): lower-cases a text, splits it into words by CLIP's pattern and encodes each word with the first 48,894
// merges. Private to the engine; tests use it directly.
//
//     engine::clip_tokenizer tok;                          // inflates and indexes the vocabulary
//     std::vector<std::int32_t> ids = tok.encode("a cat");  // 320, 2368
//     auto row = engine::token_row(tok, "a cat");           // 49406, 320, 2368, 49407, 0, ...
#pragma once

#include <array>          // std::array
#include <cstdint>        // std::int32_t, std::int64_t, std::uint64_t
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_map>  // std::unordered_map
#include <vector>         // std::vector

namespace engine {

inline constexpr std::int32_t start_of_text = 49406;
inline constexpr std::int32_t end_of_text   = 49407;
inline constexpr std::size_t  n_merges      = 48894;
inline constexpr std::size_t  n_tokens      = 49408;

class clip_tokenizer {
public:
    // Builds the tables from the embedded vocabulary; a damaged vocabulary is a broken build (fatal()).
    clip_tokenizer();

    // Token ids of the text (no start or end token added; the markers "<start_of_text>" and "<end_of_text>"
    // become those tokens where they stand). Never fails; bytes that are not UTF-8 are encoded as they are.
    [[nodiscard]] std::vector<std::int32_t> encode(std::string_view text) const;

    // The vocabulary's token string of an id (byte symbols as in the vocabulary file); for tests.
    [[nodiscard]] const std::string & token(std::int32_t id) const { return tokens_.at(static_cast<std::size_t>(id)); }

private:
    void encode_word(std::string_view word, std::vector<std::int32_t> & out) const;

    std::array<std::int32_t, 256>                   byte_id_{};   // id of each byte's symbol (add 256 for "</w>")
    std::vector<std::string>                        tokens_;      // id -> token string
    std::unordered_map<std::uint64_t, std::int32_t> merge_rank_;  // (left id, right id) -> rank
};

// The language encoder's row: start_of_text, the first min(n, 30) ids, end_of_text, zeros up to 32 values.
[[nodiscard]] std::array<std::int64_t, 32> token_row(const clip_tokenizer & tokenizer, std::string_view text);

}  // namespace engine
