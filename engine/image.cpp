// Fresh picture buffers.
#include "engine/image.h"

#include <sys/mman.h>  // madvise

namespace engine {

namespace {

// The size of a transparent huge page on x86-64 and arm64 with 4 KiB pages.
constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;

}  // namespace

std::vector<std::uint8_t> zeroed_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n);
    // A buffer this large comes straight from the kernel, untouched. Asking for huge pages before the first touch
    // turns 512 page faults into one; the hint is only a hint, so a refusal changes nothing.
    if (n >= 2 * huge_page_bytes) {
        const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
        const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
        const std::uintptr_t last = (start + n) & ~(huge_page_bytes - 1);
        if (last > first) {
            (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
        }
    }
    bytes.resize(n);
    return bytes;
}

}  // namespace engine
