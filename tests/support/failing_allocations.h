// Makes one chosen allocation fail, to show what running out of memory at that point does. Linking this file replaces
// the program's operator new (the plain and array forms; the nothrow forms call them): while armed, the n-th operator
// new of at least `min_bytes` made from then on, on any thread (or on threads of one name), throws std::bad_alloc, and
// every other one is served by malloc. The libraries' own malloc calls (libpng, libjpeg, zlib) are not counted. A test
// that waits for another thread's work while armed may leave its own thread out, so that only the work is counted, and
// may leave out a library that cannot take an allocation failing anywhere in it.
//
//     for (std::size_t n = 1;; ++n) {
//         test_support::failing_allocation fail(n, 1);
//         auto encoded = encode_png(view);       // a value whichever allocation failed
//         if (!fail.happened()) break;           // n is past the last allocation: every one has failed once
//     }
#pragma once

#include <cstddef>      // std::size_t
#include <string_view>  // std::string_view

namespace test_support {

// The allocations that are served and not counted, besides those under `min_bytes`.
struct not_counted {
    bool arming_thread = false;  // those of the thread that armed it (a test waiting for another thread's work)
    // Those made while code of the loaded shared library whose file name holds this text is among the innermost 64
    // callers, on any thread (ONNX Runtime's arena, for one, breaks its own bookkeeping when one of its small
    // allocations fails); empty: none. The library must be loaded when arming.
    std::string_view library;
    // When not empty: those of every thread but the ones of this name (as the system knows it, at most 15 bytes),
    // so that a test counts the allocations of one long-lived thread alone, whatever else the process runs.
    std::string_view only_thread;
};

// Armed for its lifetime; only one may live at a time.
class failing_allocation {
public:
    failing_allocation(std::size_t n, std::size_t min_bytes, not_counted left_out = {});
    ~failing_allocation();
    failing_allocation(const failing_allocation &)             = delete;
    failing_allocation & operator=(const failing_allocation &) = delete;

    // Whether the n-th allocation came and was refused.
    [[nodiscard]] bool happened() const;
};

}  // namespace test_support
