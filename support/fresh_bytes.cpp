// Fresh buffers: huge-page advice and parallel first touch.
#include "support/fresh_bytes.h"

#include "support/parallel.h"

#include <sys/mman.h>  // madvise, MADV_HUGEPAGE, MADV_POPULATE_WRITE

namespace support {

namespace {

// The size of a transparent huge page on x86-64 and arm64 with 4 KiB pages.
constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

// Below this a buffer comes from the allocator's own reused memory, already touched; advice would cost more.
constexpr std::size_t LARGE = 2 * HUGE_PAGE;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels answer EINVAL and the touch faults instead
#endif

}  // namespace

std::vector<std::uint8_t> fresh_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n);
    if (n >= LARGE) {
        // Only whole huge pages inside the buffer can be backed by one; the ends stay on small pages.
        const auto           start = reinterpret_cast<std::uintptr_t>(bytes.data());
        const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        const std::uintptr_t last  = (start + n) & ~(HUGE_PAGE - 1);
        if (last > first) {
            (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
            // Faulting the pages in from the kernel, one band per thread, spares the serial zero fill below a
            // fault per page (the kernel zeroes each page once either way).
            const std::size_t n_pages = (last - first) / HUGE_PAGE;
            parallel_for(n_pages, 4, [first](std::size_t begin, std::size_t end) {
                (void)::madvise(reinterpret_cast<void *>(first + begin * HUGE_PAGE), (end - begin) * HUGE_PAGE,
                                MADV_POPULATE_WRITE);
            });
        }
    }
    bytes.resize(n);
    return bytes;
}

}  // namespace support
