// The replaced operator new behind failing_allocation.
#include "tests/support/failing_allocations.h"

#include <execinfo.h>   // backtrace
#include <link.h>       // dl_iterate_phdr
#include <sys/prctl.h>  // prctl

#include <algorithm>  // std::ranges::copy
#include <array>      // std::array
#include <atomic>     // std::atomic
#include <cstdint>    // std::uintptr_t
#include <cstdio>     // std::fprintf
#include <cstdlib>    // std::malloc, std::free
#include <new>        // std::bad_alloc

namespace {

std::atomic<bool>        g_armed{false};
std::atomic<std::size_t> g_min_bytes{0};
std::atomic<std::size_t> g_left{0};  // allocations to serve before the one that fails
std::atomic<bool>        g_happened{false};
thread_local bool        t_left_out = false;  // this thread armed it and is not counted

// The code segments of the library left out: found when it is first named and kept for the process's life (a
// thread may still be reading them after the next arming began), and whether this arming leaves them out.
struct code_range {
    std::uintptr_t begin = 0;
    std::uintptr_t end   = 0;
};
std::array<code_range, 8> g_left_out_code;
std::atomic<std::size_t>  g_left_out_count{0};
std::array<char, 128>     g_left_out_name{};
std::atomic<bool>         g_library_left_out{false};

// The one thread name counted (empty: every thread's); the kernel keeps 15 bytes of a name and a NUL.
std::array<char, 16> g_only_thread{};
std::atomic<bool>    g_only_one_thread{false};

bool on_another_thread() {
    if (!g_only_one_thread.load(std::memory_order_acquire)) {
        return false;
    }
    std::array<char, 16> name{};
    ::prctl(PR_GET_NAME, name.data());
    return std::string_view(name.data()) != std::string_view(g_only_thread.data());
}

bool called_from_left_out_code() {
    if (!g_library_left_out.load(std::memory_order_relaxed)) {
        return false;
    }
    const std::size_t      count = g_left_out_count.load(std::memory_order_acquire);
    std::array<void *, 64> callers{};
    const int              depth = ::backtrace(callers.data(), static_cast<int>(callers.size()));
    for (int i = 0; i < depth; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(callers[static_cast<std::size_t>(i)]);
        for (std::size_t k = 0; k < count; ++k) {
            if (address >= g_left_out_code[k].begin && address < g_left_out_code[k].end) {
                return true;
            }
        }
    }
    return false;
}

void * allocate(std::size_t size) {
    if (g_armed.load(std::memory_order_acquire) && !t_left_out && size >= g_min_bytes.load(std::memory_order_relaxed) &&
        !on_another_thread() && !called_from_left_out_code()) {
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

[[noreturn]] void refuse(const char * why, std::string_view name) {
    std::fprintf(stderr, "failing_allocation: %s: %.*s\n", why, static_cast<int>(name.size()), name.data());
    std::abort();
}

// Notes the code segments of the loaded library whose file name holds `name`, the first time it is named.
void leave_out_library(std::string_view name) {
    if (g_left_out_count.load() != 0) {
        if (name != std::string_view(g_left_out_name.data())) {
            refuse("one library may be left out in a process, not also", name);
        }
        return;
    }
    if (name.size() >= g_left_out_name.size()) {
        refuse("the name is too long", name);
    }
    std::ranges::copy(name, g_left_out_name.begin());
    struct search {
        std::string_view name;
        std::size_t      count = 0;
    } wanted{name};
    ::dl_iterate_phdr(
        [](dl_phdr_info * info, std::size_t, void * data) {
            auto & want = *static_cast<search *>(data);
            if (info->dlpi_name == nullptr ||
                std::string_view(info->dlpi_name).find(want.name) == std::string_view::npos) {
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) & segment = info->dlpi_phdr[i];
                if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0 && want.count < g_left_out_code.size()) {
                    const std::uintptr_t begin    = info->dlpi_addr + segment.p_vaddr;
                    g_left_out_code[want.count++] = {begin, begin + segment.p_memsz};
                }
            }
            return 0;
        },
        &wanted);
    if (wanted.count == 0) {
        refuse("no loaded library is named like", name);
    }
    g_left_out_count.store(wanted.count, std::memory_order_release);
    // backtrace loads the unwinder on its first call, which must not happen while an allocation is to fail.
    std::array<void *, 1> warm_up{};
    (void)::backtrace(warm_up.data(), 1);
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

failing_allocation::failing_allocation(std::size_t n, std::size_t min_bytes, not_counted left_out) {
    t_left_out = left_out.arming_thread;
    if (!left_out.library.empty()) {
        leave_out_library(left_out.library);
    }
    g_library_left_out.store(!left_out.library.empty());
    if (left_out.only_thread.size() >= g_only_thread.size()) {
        refuse("a thread name is at most 15 bytes, not", left_out.only_thread);
    }
    g_only_thread.fill('\0');
    std::ranges::copy(left_out.only_thread, g_only_thread.begin());
    g_only_one_thread.store(!left_out.only_thread.empty(), std::memory_order_release);
    g_happened.store(false);
    g_min_bytes.store(min_bytes);
    g_left.store(n);
    g_armed.store(true, std::memory_order_release);
}

failing_allocation::~failing_allocation() {
    g_armed.store(false, std::memory_order_release);
    t_left_out = false;
}

bool failing_allocation::happened() const {
    return g_happened.load();
}

}  // namespace test_support
