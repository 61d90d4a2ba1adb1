// libcurl's one global set-up per process, with memory functions that count what found no memory, and new easy
// handles with the options every request of the program shares (no signals, redirects followed when asked).
#include "support/curl.h"

#include <atomic>   // std::atomic
#include <cstdlib>  // std::malloc
#include <cstring>  // strdup
#include <mutex>    // std::call_once

namespace support {

namespace {

std::atomic<std::uint64_t>       refused_allocations{0};
std::atomic<bool (*)() noexcept> allocation_gate{nullptr};

bool gate_refuses() noexcept {
    const auto refuse = allocation_gate.load(std::memory_order_acquire);
    return refuse != nullptr && refuse();
}

// What an allocation of `size` bytes that gave `block` tells: null for a size above zero found no memory.
template <class T>
T * counted(T * block, bool wanted) noexcept {
    if (block == nullptr && wanted) {
        refused_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

void * counted_malloc(size_t size) {
    return counted(gate_refuses() ? nullptr : std::malloc(size), size > 0);
}
void * counted_calloc(size_t count, size_t size) {
    return counted(gate_refuses() ? nullptr : std::calloc(count, size), count > 0 && size > 0);
}
void * counted_realloc(void * block, size_t size) {
    return counted(gate_refuses() ? nullptr : std::realloc(block, size), size > 0);
}
char * counted_strdup(const char * text) {
    return counted(gate_refuses() ? nullptr : ::strdup(text), true);
}
void plain_free(void * block) {
    std::free(block);
}

}  // namespace

void ensure_curl_initialised() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, counted_malloc, plain_free, counted_realloc, counted_strdup,
                             counted_calloc);
    });
}

std::uint64_t curl_allocations_refused() noexcept {
    return refused_allocations.load(std::memory_order_relaxed);
}

void set_curl_allocation_gate(bool (*refuse)() noexcept) noexcept {
    allocation_gate.store(refuse, std::memory_order_release);
}

CURLcode set_common_options(CURL * handle, redirects redirections) noexcept {
    CURLcode code = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK && redirections == redirects::follow) {
        code = curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        if (code == CURLE_OK) {
            code = curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
        }
    }
    return code;
}

curl_ptr new_curl_handle(redirects redirections) noexcept {
    ensure_curl_initialised();
    curl_ptr handle(curl_easy_init());
    if (handle && set_common_options(handle.get(), redirections) != CURLE_OK) {
        handle.reset();
    }
    return handle;
}

}  // namespace support
