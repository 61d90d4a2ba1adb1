// libFuzzer target for the image decoders: the first byte picks the format, the rest is the file. Every input must
// end in a picture or an error text, never in a crash, a leak, undefined behaviour or an oversized allocation.
#include "app/worker/image_decode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static constexpr app::worker::image_format formats[] = {app::worker::image_format::png,
                                                            app::worker::image_format::jpeg,
                                                            app::worker::image_format::bmp,
                                                            app::worker::image_format::gif,
                                                            app::worker::image_format::webp,
                                                            app::worker::image_format::tiff};
    const app::worker::image_format            format    = formats[data[0] % 6];
    engine::rgb_image                          image;
    const std::string error = app::worker::decode_image_into({data + 1, size - 1}, format, image);
    if (error.empty() && image.bytes.size() != std::size_t{image.width} * image.height * 3) {
        std::abort();  // a decoder claimed success with a buffer that does not match its size
    }
    if (error.empty() && std::uint64_t{image.width} * image.height > app::worker::max_decode_pixels) {
        std::abort();
    }
    return 0;
}
