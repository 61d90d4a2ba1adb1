// Writes Zorvik's icon as a PNG file of the given size (used by the build for the packaging icons).
//
//     zorvik-icon-png 128 icons/128x128.png
#include "app-config/icon.h"

#include <png.h>

#include <cstdio>   // std::fopen, std::fprintf
#include <cstdlib>  // std::strtoul

int main(int argc, char ** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zorvik-icon-png SIZE OUT.png\n");
        return 2;
    }
    const unsigned long size = std::strtoul(argv[1], nullptr, 10);
    if (size == 0 || size > 4096) {
        std::fprintf(stderr, "zorvik-icon-png: error: bad size %s\n", argv[1]);
        return 2;
    }
    const auto pixels = app_config::render_icon(static_cast<std::uint32_t>(size));

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width   = static_cast<png_uint_32>(size);
    image.height  = static_cast<png_uint_32>(size);
    image.format  = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, argv[2], 0, pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "zorvik-icon-png: error: %s\n", image.message);
        return 1;
    }
    return 0;
}
