// Fresh picture buffers.
#include "engine/image.h"

#include "support/fresh_bytes.h"

namespace engine {

std::vector<std::uint8_t> zeroed_bytes(std::size_t n) {
    return support::fresh_bytes(n);
}

}  // namespace engine
