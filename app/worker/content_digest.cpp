// BLAKE2b through the system's libb2. Its functions fail only for a digest length or a state out of range, which
// this file never passes: such a failure is a broken invariant.
#include "app/worker/content_digest.h"

#include "support/fatal.h"
#include "support/text.h"

namespace app::worker {

content_digester::content_digester() {
    if (blake2b_init(&state_, content_digest_bytes) != 0) {
        support::fatal("blake2b_init refused a 32-byte digest");
    }
}

void content_digester::add(std::span<const std::uint8_t> bytes) {
    if (blake2b_update(&state_, bytes.data(), bytes.size()) != 0) {
        support::fatal("blake2b_update failed");
    }
}

content_digest content_digester::finish() {
    content_digest digest{};
    if (blake2b_final(&state_, digest.data(), digest.size()) != 0) {
        support::fatal("blake2b_final failed (a digest finished twice)");
    }
    return digest;
}

content_digest digest_of(std::span<const std::uint8_t> bytes) {
    content_digester digester;
    digester.add(bytes);
    return digester.finish();
}

std::string digest_text(const content_digest & digest) {
    return support::to_hex(digest.data(), digest.size());
}

}  // namespace app::worker
