// getrandom(2) with a fall-back to std::random_device for kernels that lack the call.
#include "random_id.h"

#include "support/text.h"

#include <cerrno>
#include <random>
#include <vector>

#include <sys/random.h>

namespace telemetry::detail {

// Fills a buffer with random bytes and returns it as hexadecimal text. The kernel is asked first;
// if it fails, std::random_device supplies the whole buffer anew.
static bool fill_from_kernel(unsigned char * out, std::size_t n) noexcept {
    std::size_t done = 0;
    while (done < n) {
        // The call may deliver fewer bytes than asked, so each round requests just the rest.
        const ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            // A signal interrupted the call before it gave anything; errors other than this one
            // lead to the fall-back.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::string random_hex_id(std::size_t n_bytes) {
    std::vector<unsigned char> bytes(n_bytes);
    if (!fill_from_kernel(bytes.data(), n_bytes)) {
        std::random_device device;
        // Starts at the first byte again, overwriting what the kernel may already have filled in.
        for (auto & b : bytes) {
            b = static_cast<unsigned char>(device());
        }
    }
    return support::to_hex(bytes.data(), bytes.size());
}

}  // namespace telemetry::detail
