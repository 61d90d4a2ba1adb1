// The scans over raw JSON text that the skimmer serves whole: the end of a string or a bracketed value, and the
// first bracket past a nesting bound.
#include "support/json_skimmer.h"

namespace support {

std::size_t json_enclosed_end(std::string_view text, std::size_t at) noexcept {
    json_skimmer skim;
    for (std::size_t k = at; k < text.size(); ++k) {
        const json_byte kind = skim.step(text[k]);
        if ((kind == json_byte::string_close || kind == json_byte::bracket_close) && skim.depth() == 0) {
            return k + 1;
        }
    }
    return text.size();
}

std::size_t json_nesting_exceeded_at(std::string_view text, std::size_t limit) noexcept {
    json_skimmer skim;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (skim.step(text[k]) == json_byte::bracket_open && skim.depth() > limit) {
            return k;
        }
    }
    return std::string_view::npos;
}

}  // namespace support
