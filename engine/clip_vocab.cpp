// Embeds the vocabulary file as read-only data. ZORVIK_CLIP_VOCAB_FILE is the build folder's copy of it, whose
// path is plain (no quotes or backslashes) so the assembler directive can name it.
#include "engine/clip_vocab.h"

asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl zorvik_clip_vocab_gz_begin\n"
    ".hidden zorvik_clip_vocab_gz_begin\n"
    "zorvik_clip_vocab_gz_begin:\n"
    ".incbin \"" ZORVIK_CLIP_VOCAB_FILE "\"\n"
    ".globl zorvik_clip_vocab_gz_end\n"
    ".hidden zorvik_clip_vocab_gz_end\n"
    "zorvik_clip_vocab_gz_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t zorvik_clip_vocab_gz_begin[];
extern "C" const std::uint8_t zorvik_clip_vocab_gz_end[];

namespace engine {

std::span<const std::uint8_t> clip_vocab_gz() noexcept {
    return {zorvik_clip_vocab_gz_begin, zorvik_clip_vocab_gz_end};
}

}  // namespace engine
