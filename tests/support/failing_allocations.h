// Makes one chosen allocation fail, to show what running out of memory at that point does. Linking this file
// replaces the program's operator new (the plain and array forms; the nothrow forms call them): while armed, the
// n-th operator new of at least `min_bytes` made from then on, on any thread, throws std::bad_alloc, and every other
// one is served by malloc. The libraries' own malloc calls (libpng, libjpeg, zlib) are not counted.
//
//     for (std::size_t n = 1;; ++n) {
//         test_support::failing_allocation fail(n, 1);
//         auto encoded = encode_png(view);       // a value whichever allocation failed
//         if (!fail.happened()) break;           // n is past the last allocation: every one has failed once
//     }
#pragma once

#include <cstddef>  // std::size_t

namespace test_support {

// Armed for its lifetime; only one may live at a time.
class failing_allocation {
public:
    failing_allocation(std::size_t n, std::size_t min_bytes);
    ~failing_allocation();
    failing_allocation(const failing_allocation &)             = delete;
    failing_allocation & operator=(const failing_allocation &) = delete;

    // Whether the n-th allocation came and was refused.
    [[nodiscard]] bool happened() const;
};

}  // namespace test_support
