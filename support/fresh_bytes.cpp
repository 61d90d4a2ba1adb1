// Fresh buffers: huge-page advice and parallel first touch.
#include "support/fresh_bytes.h"

#include "support/parallel.h"

#include <sys/mman.h>  // madvise, MADV_HUGEPAGE, MADV_POPULATE_WRITE

namespace support {

namespace {

// The size of a transparent huge page on x86-64 and arm64 with 4 KiB pages.
constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;

// Below this a buffer comes from the allocator's own reused memory, already touched; advice would cost more.
constexpr std::size_t advised_min_bytes = 2 * huge_page_bytes;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels answer EINVAL and the touch faults instead
#endif

}  // namespace

std::vector<std::uint8_t> fresh_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n);
    if (n >= advised_min_bytes) {
        // Only whole huge pages inside the buffer can be backed by one; the ends stay on small pages.
        const auto           start = reinterpret_cast<std::uintptr_t>(bytes.data());
        const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
        const std::uintptr_t last  = (start + n) & ~(huge_page_bytes - 1);
        if (last > first) {
            (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
            // Faulting the pages in from the kernel, one band per thread, spares the serial zero fill below a
            // fault per page (the kernel zeroes each page once either way).
            const std::size_t n_pages = (last - first) / huge_page_bytes;
            parallel_for(n_pages, 4, [first](std::size_t begin, std::size_t end) {
                (void)::madvise(reinterpret_cast<void *>(first + begin * huge_page_bytes),
                                (end - begin) * huge_page_bytes, MADV_POPULATE_WRITE);
            });
        }
    }
    bytes.resize(n);
    return bytes;
}

}  // namespace support
