#include "app/worker/exif_orientation.h"

#include "support/fresh_bytes.h"
#include "support/parallel.h"

#include <algorithm>  // std::min, std::swap_ranges
#include <cstddef>    // std::size_t, std::ptrdiff_t
#include <cstring>    // std::memcmp, std::memcpy
#include <iterator>   // std::size
#include <memory>     // std::unique_ptr
#include <new>        // std::bad_alloc
#include <utility>    // std::swap
#include <vector>     // std::vector

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

namespace app::worker {

namespace {

constexpr std::uint8_t exif_header[] = {'E', 'x', 'i', 'f', 0, 0};

// An EXIF block larger than this is not a camera's: ignored rather than handed to the parser.
constexpr std::size_t max_exif_bytes = std::size_t{16} << 20;

// libexif reads no more than this many bytes of a block, its "Exif\0\0" header included: the most a JPEG APP1
// segment can hold. PNG's eXIf and WebP's EXIF chunk have no such bound, and a writer may put IFD0 after a large
// thumbnail or maker note, where libexif would not find it; a longer block is read by ifd0_orientation instead.
constexpr std::size_t libexif_window = 0xFFFE;

constexpr std::uint16_t tiff_magic      = 42;
constexpr std::uint16_t orientation_tag = 0x0112;
constexpr std::uint32_t short_type      = 3;
constexpr std::size_t   ifd_entry_bytes = 12;

// The bytes of one value of a TIFF field type (1 to 12); 0 for a type libexif does not know.
std::uint64_t tiff_type_bytes(std::uint32_t type) noexcept {
    static constexpr std::uint8_t bytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < std::size(bytes) ? bytes[type] : 0;
}

// The Orientation in IFD0 of a TIFF structure (an EXIF block without its "Exif\0\0" header), by the rules libexif
// applies there: the entries of IFD0 that lie within the block are read; an entry of an unknown type, with no value
// or with values outside the block is passed over; the first other Orientation entry decides, and it must be a
// SHORT. Nothing else is read and no pointer is followed, so a damaged block costs at most one pass over IFD0.
orientation ifd0_orientation(std::span<const std::uint8_t> tiff) noexcept {
    if (tiff.size() < 8) {
        return orientation::top_left;
    }
    const bool big_endian = tiff[0] == 'M' && tiff[1] == 'M';
    if (!big_endian && !(tiff[0] == 'I' && tiff[1] == 'I')) {
        return orientation::top_left;
    }
    // Reads within the block only: every caller has checked that `at` leaves room.
    const auto u16 = [&](std::size_t at) -> std::uint32_t {
        return big_endian ? std::uint32_t{tiff[at]} << 8 | tiff[at + 1] : std::uint32_t{tiff[at + 1]} << 8 | tiff[at];
    };
    const auto u32 = [&](std::size_t at) -> std::uint64_t {
        return big_endian ? std::uint64_t{u16(at)} << 16 | u16(at + 2) : std::uint64_t{u16(at + 2)} << 16 | u16(at);
    };
    if (u16(2) != tiff_magic) {
        return orientation::top_left;
    }
    const std::uint64_t ifd = u32(4);
    if (ifd > tiff.size() - 2) {
        return orientation::top_left;
    }
    const std::size_t first = static_cast<std::size_t>(ifd) + 2;
    const std::size_t entries =
        std::min<std::size_t>(u16(static_cast<std::size_t>(ifd)), (tiff.size() - first) / ifd_entry_bytes);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = first + i * ifd_entry_bytes;
        if (u16(entry) != orientation_tag) {
            continue;
        }
        const std::uint32_t type  = u16(entry + 2);
        const std::uint64_t bytes = tiff_type_bytes(type) * u32(entry + 4);  // at most 8 * (2^32 - 1)
        // Values of up to four bytes sit in the entry itself; longer ones where the entry points.
        const std::uint64_t at = bytes <= 4 ? entry + 8 : u32(entry + 8);
        if (bytes == 0 || at >= tiff.size() || bytes > tiff.size() - at) {
            continue;
        }
        return type == short_type ? orientation_from_tag(u16(static_cast<std::size_t>(at))) : orientation::top_left;
    }
    return orientation::top_left;
}

struct exif_data_releaser {
    void operator()(ExifData * data) const noexcept { exif_data_unref(data); }
};

orientation read_orientation(const std::uint8_t * block, std::size_t size) {
    std::unique_ptr<ExifData, exif_data_releaser> data(exif_data_new());
    if (!data) {
        return orientation::top_left;
    }
    // Read only: libexif must not add or "correct" tags, which could invent an orientation.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), block, static_cast<unsigned int>(size));
    ExifEntry * entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2 ||
        entry->data == nullptr) {
        return orientation::top_left;
    }
    return orientation_from_tag(exif_get_short(entry->data, exif_data_get_byte_order(data.get())));
}

// Where the upright picture's pixel (x, y) comes from in the stored one, in pixels: first + x * along_row +
// y * down_column. A quarter turn or a diagonal mirror reads the stored picture by columns.
struct pixel_walk {
    std::ptrdiff_t first       = 0;
    std::ptrdiff_t along_row   = 1;
    std::ptrdiff_t down_column = 0;
};

pixel_walk walk_for(orientation how, std::ptrdiff_t w, std::ptrdiff_t h) {
    const std::ptrdiff_t last_row = (h - 1) * w;
    switch (how) {
    case orientation::top_left: return {0, 1, w};
    case orientation::top_right: return {w - 1, -1, w};
    case orientation::bottom_right: return {last_row + w - 1, -1, -w};
    case orientation::bottom_left: return {last_row, 1, -w};
    case orientation::left_top: return {0, w, 1};
    case orientation::right_top: return {last_row, -w, 1};
    case orientation::right_bottom: return {last_row + w - 1, -w, -1};
    case orientation::left_bottom: return {w - 1, w, -1};
    }
    return {0, 1, w};
}

// Squares of this many pixels on a side: the stored rows one square reads stay in the cache while it is written.
constexpr std::uint32_t block_side = 64;

}  // namespace

orientation orientation_from_tag(unsigned value) noexcept {
    return value >= 1 && value <= 8 ? static_cast<orientation>(value) : orientation::top_left;
}

orientation exif_orientation(std::span<const std::uint8_t> exif) noexcept {
    if (exif.empty() || exif.size() > max_exif_bytes) {
        return orientation::top_left;
    }
    const bool headed =
        exif.size() >= sizeof exif_header && std::memcmp(exif.data(), exif_header, sizeof exif_header) == 0;
    const auto tiff = headed ? exif.subspan(sizeof exif_header) : exif;
    if (sizeof exif_header + tiff.size() > libexif_window) {
        return ifd0_orientation(tiff);
    }
    if (headed) {
        return read_orientation(exif.data(), exif.size());
    }
    // libexif wants the "Exif\0\0" header that PNG's eXIf and most WebP EXIF chunks leave out.
    try {
        std::vector<std::uint8_t> block(sizeof exif_header + exif.size());
        std::memcpy(block.data(), exif_header, sizeof exif_header);
        std::memcpy(block.data() + sizeof exif_header, exif.data(), exif.size());
        return read_orientation(block.data(), block.size());
    } catch (const std::bad_alloc &) {
        return orientation::top_left;
    }
}

std::pair<std::uint32_t, std::uint32_t> upright_size(orientation how, std::uint32_t width,
                                                     std::uint32_t height) noexcept {
    if (how >= orientation::left_top) {
        return {height, width};
    }
    return {width, height};
}

void turn_stored_rows(const std::uint8_t * stored, std::uint32_t width, std::uint32_t height, orientation how,
                      std::uint32_t row_begin, std::uint32_t row_end, std::uint8_t * upright) {
    row_end = std::min(row_end, height);
    if (row_begin >= row_end) {
        return;
    }
    // The stored rows [row_begin, row_end) fill a band of upright rows (a mirror or half turn) or of upright columns
    // (a quarter turn or diagonal mirror); the orientations that read the stored rows from the bottom up fill it
    // from the far end.
    const bool rows_reversed = how == orientation::bottom_right || how == orientation::bottom_left ||
                               how == orientation::right_top || how == orientation::right_bottom;
    const std::uint32_t first   = rows_reversed ? height - row_end : row_begin;
    const std::uint32_t last    = rows_reversed ? height - row_begin : row_end;
    const auto [out_w, out_h]   = upright_size(how, width, height);
    const bool          turns   = how >= orientation::left_top;
    const std::uint32_t x_begin = turns ? first : 0;
    const std::uint32_t x_end   = turns ? last : out_w;
    const std::uint32_t y_begin = turns ? 0 : first;
    const std::uint32_t y_end   = turns ? out_h : last;
    const pixel_walk    walk    = walk_for(how, width, height);
    for (std::uint32_t y0 = y_begin; y0 < y_end; y0 += block_side) {
        const std::uint32_t y1 = std::min(y_end, y0 + block_side);
        for (std::uint32_t x0 = x_begin; x0 < x_end; x0 += block_side) {
            const std::uint32_t x1 = std::min(x_end, x0 + block_side);
            for (std::uint32_t y = y0; y < y1; ++y) {
                std::uint8_t * dst = upright + (std::size_t{y} * out_w + x0) * 3;
                std::ptrdiff_t at =
                    walk.first + std::ptrdiff_t{x0} * walk.along_row + std::ptrdiff_t{y} * walk.down_column;
                for (std::uint32_t x = x0; x < x1; ++x, dst += 3, at += walk.along_row) {
                    const std::uint8_t * src = stored + at * 3;
                    dst[0]                   = src[0];
                    dst[1]                   = src[1];
                    dst[2]                   = src[2];
                }
            }
        }
    }
}

void apply_orientation(engine::rgb_image & image, orientation how) {
    if (how == orientation::top_left || image.bytes.empty()) {
        return;
    }
    const auto [out_w, out_h] = upright_size(how, image.width, image.height);
    auto              out     = support::fresh_bytes(image.bytes.size());
    const std::size_t n_bands = (image.height + block_side - 1) / block_side;
    support::parallel_for(n_bands, 1, [&](std::size_t begin, std::size_t end) {
        turn_stored_rows(image.bytes.data(), image.width, image.height, how,
                         static_cast<std::uint32_t>(begin * block_side), static_cast<std::uint32_t>(end * block_side),
                         out.data());
    });
    image.bytes  = std::move(out);
    image.width  = out_w;
    image.height = out_h;
}

}  // namespace app::worker
