// Memory kept back for the steps that follow a call's work: learning what the worker did and answering the client.
// When such a step runs out of memory, the block is given back and the step tried once more, so that a call whose
// files are written is answered as a success, not "out of memory". Each call takes the block again first.
//
//     if (!reserve.refill()) throw std::bad_alloc();            // before the work: the call fails as a whole
//     ... the work ...
//     auto line = reserve.retrying([&] { return answer_line(result); });
#pragma once

#include <cstddef>  // std::size_t
#include <cstdlib>  // std::malloc, std::free
#include <new>      // std::bad_alloc

namespace mcp {

class memory_reserve {
public:
    memory_reserve()                                   = default;
    memory_reserve(const memory_reserve &)             = delete;
    memory_reserve & operator=(const memory_reserve &) = delete;
    ~memory_reserve() { std::free(block_); }

    // Takes the block again if it was given back; false when there is no memory for it.
    [[nodiscard]] bool refill() noexcept {
        if (block_ == nullptr) {
            block_ = std::malloc(reserve_bytes);
        }
        return block_ != nullptr;
    }

    // Runs step; when it runs out of memory and the block is still held, gives the block back and runs it again.
    // The step must leave nothing half done when it throws.
    template <class Step>
    auto retrying(Step && step) -> decltype(step()) {
        try {
            return step();
        } catch (const std::bad_alloc &) {
            if (block_ == nullptr) {
                throw;
            }
            std::free(block_);
            block_ = nullptr;
        }
        return step();
    }

private:
    // Enough for the answer to a batch of a few hundred files; small blocks that glibc serves from its heap, so
    // that what is given back is there for the step's own small allocations.
    static constexpr std::size_t reserve_bytes = 64 * 1024;
    void *                       block_        = nullptr;
};

}  // namespace mcp
