// The replaced operator new behind failing_allocation.
#include "tests/support/failing_allocations.h"

#include <atomic>   // std::atomic
#include <cstdlib>  // std::malloc, std::free
#include <new>      // std::bad_alloc

namespace {

std::atomic<bool>        g_armed{false};
std::atomic<std::size_t> g_min_bytes{0};
std::atomic<std::size_t> g_left{0};  // allocations to serve before the one that fails
std::atomic<bool>        g_happened{false};

void * allocate(std::size_t size) {
    if (g_armed.load(std::memory_order_acquire) && size >= g_min_bytes.load(std::memory_order_relaxed)) {
        std::size_t left = g_left.load(std::memory_order_relaxed);
        // Counted down by compare-exchange, so that of several threads exactly one takes the failing turn.
        while (left > 0 && !g_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
        }
        if (left == 1) {
            g_happened.store(true);
            throw std::bad_alloc();
        }
    }
    // As the library's own operator new: malloc(0) may answer null, a new of 0 bytes may not.
    if (void * block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

}  // namespace

void * operator new(std::size_t size) {
    return allocate(size);
}

void * operator new[](std::size_t size) {
    return allocate(size);
}

void operator delete(void * block) noexcept {
    std::free(block);
}

void operator delete[](void * block) noexcept {
    std::free(block);
}

void operator delete(void * block, std::size_t) noexcept {
    std::free(block);
}

void operator delete[](void * block, std::size_t) noexcept {
    std::free(block);
}

namespace test_support {

failing_allocation::failing_allocation(std::size_t n, std::size_t min_bytes) {
    g_happened.store(false);
    g_min_bytes.store(min_bytes);
    g_left.store(n);
    g_armed.store(true, std::memory_order_release);
}

failing_allocation::~failing_allocation() {
    g_armed.store(false, std::memory_order_release);
}

bool failing_allocation::happened() const {
    return g_happened.load();
}

}  // namespace test_support
