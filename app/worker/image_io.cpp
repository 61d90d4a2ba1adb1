// Image files: reading and decoding by extension, JPEG encoding (PNG's is in png_encode.cpp), and writing files
// through a temporary file renamed over the target.
#include "app/worker/image_io.h"

#include "app/worker/codec_errors.h"
#include "app/worker/icc_profile.h"
#include "support/file_io.h"
#include "support/os_error.h"
#include "support/parallel.h"
#include "support/fatal.h"

#include <algorithm>  // std::min
#include <array>      // std::array
#include <cerrno>     // errno
#include <csetjmp>    // std::jmp_buf, setjmp, longjmp
#include <cstdio>     // std::snprintf
#include <cstdlib>    // std::free, std::realloc
#include <cstring>    // std::memcpy
#include <new>        // std::bad_alloc
#include <optional>   // std::optional
#include <utility>    // std::exchange

#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat, S_ISDIR, S_ISREG
#include <unistd.h>    // read, lseek, close

#include <jpeglib.h>
#include <jerror.h>

namespace app::worker {

namespace {

using bytes_view = std::span<const std::uint8_t>;

// The extension without its dot, as text; empty when there is none.
std::string extension_text(const std::filesystem::path & path) {
    const auto ext = path.extension().string();
    return ext.empty() ? std::string{} : ext.substr(1);
}

std::string format_error_text(const std::filesystem::path & path) {
    const auto ext = extension_text(path);
    return ext.empty() ? std::string("file has no extension") : "unsupported image format: " + ext;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

std::expected<engine::rgb_image, std::string> decode_image(std::span<const std::uint8_t> bytes, image_format format) {
    engine::rgb_image image;
    std::string       error = decode_image_into(bytes, format, image);
    if (!error.empty()) {
        return std::unexpected(std::move(error));
    }
    return image;
}

std::expected<engine::rgb_image, std::string> read_image_file(const std::filesystem::path & path) {
    auto read = read_image_and_profile(path);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return std::move(read->image);
}

// read_image_and_profile without its answer to running out of memory.
static std::expected<image_and_profile, std::string> read_image_or_throw(const std::filesystem::path & path,
                                                                         const read_bytes_observer &   see_bytes) {
    const auto format = format_from_extension(path);
    if (!format) {
        return std::unexpected(format_error_text(path));
    }
    // Non-blocking: opening a named pipe must not wait for a writer (it is refused below).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(support::os_error_message(errno));
    }
    const fd_closer                   closer{fd};
    std::vector<std::uint8_t>         bytes;
    std::array<std::uint8_t, 1 << 16> chunk;
    // A folder opens like a file; its seek end is no size (ext4 reports the largest offset), so ask what it is.
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(support::os_error_message(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(support::os_error_message(EISDIR));
    }
    // A pipe or a device has no size to check against the limit and may never end.
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(std::string("not a regular file"));
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size > max_file_bytes) {
        return std::unexpected("file too large: " + std::to_string(size) + " bytes (the limit is " +
                               std::to_string(max_file_bytes) + ")");
    }
    if (size > 0) {
        bytes.reserve(static_cast<std::size_t>(size));
    }
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(support::os_error_message(errno));
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
        if (bytes.size() > static_cast<std::size_t>(max_file_bytes)) {  // the file grew while we read it
            return std::unexpected("file too large: more than " + std::to_string(max_file_bytes) + " bytes");
        }
    }
    if (see_bytes) {
        see_bytes(bytes);
    }
    image_and_profile read;
    std::string       error = decode_image_into(bytes, *format, read.image, &read.icc_profile);
    if (!error.empty()) {
        return std::unexpected(std::move(error));
    }
    return read;
}

std::expected<image_and_profile, std::string> read_image_and_profile(const std::filesystem::path & path,
                                                                     const read_bytes_observer &   see_bytes) {
    // The file's bytes, like its picture, may not fit in the memory left: that fails this photo only.
    try {
        return read_image_or_throw(path, see_bytes);
    } catch (const std::bad_alloc &) {
        return std::unexpected(std::string("out of memory"));
    }
}

pixel_view pixel_view_of(const engine::rgb_image & image) noexcept {
    return {image.bytes, image.width, image.height, 3};
}

pixel_view pixel_view_of(const engine::rgba_image & image) noexcept {
    return {image.bytes, image.width, image.height, 4};
}

static bool is_consistent(const pixel_view & pixels) {
    return (pixels.channels == 1 || pixels.channels == 3 || pixels.channels == 4) && pixels.width > 0 &&
           pixels.height > 0 && pixels.bytes.size() == std::size_t{pixels.width} * pixels.height * pixels.channels;
}

namespace {

// libjpeg's output in a buffer that this code alone owns. (libjpeg's own memory destination frees its buffer when
// it grows and names the new one only once the file is finished, so after an error its caller cannot tell which
// buffer is still its own.) Grown by doubling; a failed growth is libjpeg's out-of-memory error.
struct jpeg_output {
    jpeg_destination_mgr manager{};  // first: libjpeg's callbacks get its address back
    unsigned char *      data     = nullptr;
    std::size_t          capacity = 0;

    jpeg_output()                                = default;
    jpeg_output(const jpeg_output &)             = delete;
    jpeg_output & operator=(const jpeg_output &) = delete;
    ~jpeg_output() { std::free(data); }

    // Bytes written so far; valid once the compressor is finished.
    std::size_t size() const { return capacity - manager.free_in_buffer; }

    void attach(j_compress_ptr cinfo) {
        manager.init_destination    = &start;
        manager.empty_output_buffer = &grow;
        manager.term_destination    = &finish;
        cinfo->dest                 = &manager;
    }

private:
    static jpeg_output & of(j_compress_ptr cinfo) { return *reinterpret_cast<jpeg_output *>(cinfo->dest); }

    // Doubles the buffer (from 64 KiB); the bytes written stay where they are.
    static bool enlarge(jpeg_output & out) {
        const std::size_t want  = out.capacity == 0 ? std::size_t{1} << 16 : 2 * out.capacity;
        auto *            moved = static_cast<unsigned char *>(std::realloc(out.data, want));
        if (moved == nullptr) {
            return false;
        }
        out.manager.next_output_byte = moved + out.capacity;
        out.manager.free_in_buffer   = want - out.capacity;
        out.data                     = moved;
        out.capacity                 = want;
        return true;
    }

    static void start(j_compress_ptr cinfo) {
        jpeg_output & out            = of(cinfo);
        out.manager.next_output_byte = out.data;
        out.manager.free_in_buffer   = out.capacity;
        if (out.capacity == 0 && !enlarge(out)) {
            ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
        }
    }

    // Called when the buffer is full (free_in_buffer is 0 then, whatever libjpeg left in it).
    static boolean grow(j_compress_ptr cinfo) {
        jpeg_output & out          = of(cinfo);
        out.manager.free_in_buffer = 0;
        if (!enlarge(out)) {
            ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
        }
        return TRUE;
    }

    static void finish(j_compress_ptr) {}
};

// The libjpeg calls, any of which may longjmp back here; holds no object with a destructor across one. The caller
// owns `out` and `rgb_row` (sized for an RGBA view) and destroys the compressor in every case. False when libjpeg
// reported an error (its text is in `failure`). The profile, when one is given, goes into the header.
bool write_jpeg_frame(jpeg_compress_struct & cinfo, codec::jpeg_failure & failure, const pixel_view & pixels,
                      int quality, std::span<const std::uint8_t> icc_profile, jpeg_output & out,
                      std::span<std::uint8_t> rgb_row) {
    if (setjmp(failure.jump)) {
        return false;
    }
    jpeg_create_compress(&cinfo);
    out.attach(&cinfo);
    cinfo.image_width      = pixels.width;
    cinfo.image_height     = pixels.height;
    const bool grey        = pixels.channels == 1;
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space   = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    if (!icc_profile.empty()) {
        jpeg_write_icc_profile(&cinfo, icc_profile.data(), static_cast<unsigned int>(icc_profile.size()));
    }
    const std::size_t stride = std::size_t{pixels.width} * pixels.channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t * in  = pixels.bytes.data() + cinfo.next_scanline * stride;
        JSAMPROW             row = const_cast<JSAMPROW>(in);  // libjpeg does not write through input rows
        if (pixels.channels == 4) {
            for (std::uint32_t x = 0; x < pixels.width; ++x) {
                std::memcpy(&rgb_row[3 * x], in + 4 * x, 3);
            }
            row = rgb_row.data();
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

// One JPEG of the whole view, on the calling thread, with the profile in its header when one is given.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_whole(const pixel_view & pixels, int quality,
                                                                        std::span<const std::uint8_t> icc_profile) {
    jpeg_compress_struct cinfo{};
    codec::jpeg_failure  failure;
    cinfo.err                  = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = codec::jpeg_error_exit_cb;
    jpeg_output               out;
    std::vector<std::uint8_t> rgb_row;
    // Allocated before the compressor exists: a std::bad_alloc thrown while it lives would leak its memory.
    if (pixels.channels == 4) {
        rgb_row.resize(std::size_t{pixels.width} * 3);
    }
    const bool written = write_jpeg_frame(cinfo, failure, pixels, quality, icc_profile, out, rgb_row);
    jpeg_destroy_compress(&cinfo);
    if (!written) {
        if (failure.manager.msg_code == JERR_OUT_OF_MEMORY) {
            return std::unexpected(std::string("out of memory"));
        }
        return std::unexpected(std::string(failure.message));
    }
    return std::vector<std::uint8_t>(out.data, out.data + out.size());
}

// Where the SOF0 and SOS segments of a JPEG that libjpeg wrote begin, and where its scan begins (after SOS).
struct jpeg_layout {
    std::size_t sof  = 0;
    std::size_t sos  = 0;
    std::size_t scan = 0;
};

std::optional<jpeg_layout> find_layout(const std::vector<std::uint8_t> & jpeg) {
    jpeg_layout layout;
    for (std::size_t i = 2; i + 4 <= jpeg.size();) {
        if (jpeg[i] != 0xFF) {
            return std::nullopt;
        }
        const std::uint8_t marker = jpeg[i + 1];
        const std::size_t  length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        if (marker == 0xC0) {
            layout.sof = i;
        }
        if (marker == 0xDA) {
            layout.sos  = i;
            layout.scan = i + 2 + length;
            return layout.sof != 0 && layout.scan + 2 <= jpeg.size() ? std::optional(layout) : std::nullopt;
        }
        i += 2 + length;
    }
    return std::nullopt;
}

// Rows per band when a JPEG is encoded in bands: a multiple of the 8-row block, and at most the 65535 blocks a
// restart interval can count. None (0) for a picture that libjpeg refuses: the one pass then refuses it in
// libjpeg's words, where the joined bands would carry a height that does not fit in the frame header.
std::uint32_t jpeg_band_rows(const pixel_view & pixels) {
    constexpr std::uint64_t min_band_pixels = std::uint64_t{1} << 19;
    const std::uint64_t     blocks_per_row  = (pixels.width + 7) / 8;
    const std::uint64_t     n_threads       = support::n_parallel_threads();
    const std::uint64_t     pixels_total    = std::uint64_t{pixels.width} * pixels.height;
    if (n_threads < 2 || pixels_total < 2 * min_band_pixels || blocks_per_row > 65535 ||
        pixels.width > JPEG_MAX_DIMENSION || pixels.height > JPEG_MAX_DIMENSION) {
        return 0;
    }
    const std::uint64_t block_rows      = (pixels.height + 7) / 8;
    const std::uint64_t max_band_rows   = 65535 / blocks_per_row;
    std::uint64_t       band_block_rows = (block_rows + n_threads - 1) / n_threads;
    band_block_rows                     = std::min(band_block_rows, max_band_rows);
    if (band_block_rows == 0 || band_block_rows >= block_rows) {
        return 0;
    }
    return static_cast<std::uint32_t>(band_block_rows * 8);
}

}  // namespace

// Large pictures are encoded in bands of whole 8-row blocks on several processors and joined with restart markers:
// every block is coded exactly as in one pass (4:4:4, no smoothing, nothing crosses a block row), each band starts
// its DC prediction afresh as a restart does, and libjpeg pads each band's last byte with one-bits as a restart
// requires. So the decoded pixels are those of the one-pass file; only the markers differ.
static std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_unguarded(
    const pixel_view & pixels, int quality, std::span<const std::uint8_t> icc_profile) {
    const std::uint32_t band_rows = jpeg_band_rows(pixels);
    if (band_rows == 0) {
        return encode_jpeg_whole(pixels, quality, icc_profile);
    }
    const std::size_t n_bands = (pixels.height + band_rows - 1) / band_rows;
    const std::size_t stride  = std::size_t{pixels.width} * pixels.channels;
    std::vector<std::expected<std::vector<std::uint8_t>, std::string>> bands(n_bands);
    support::parallel_for(n_bands, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const std::uint32_t top  = static_cast<std::uint32_t>(k * band_rows);
            const std::uint32_t rows = std::min(band_rows, pixels.height - top);
            const pixel_view    band{pixels.bytes.subspan(top * stride, rows * stride), pixels.width, rows,
                                  pixels.channels};
            // The file's header is the first band's, so only it carries the profile.
            bands[k] = encode_jpeg_whole(band, quality, k == 0 ? icc_profile : std::span<const std::uint8_t>{});
        }
    });
    std::vector<jpeg_layout> layouts;
    std::size_t              total = 0;
    for (const auto & band : bands) {
        if (!band) {
            return std::unexpected(band.error());
        }
        const auto layout = find_layout(*band);
        if (!layout) {
            support::fatal("jpeg band layout");
        }
        layouts.push_back(*layout);
        total += band->size();
    }
    if (pixels.height > JPEG_MAX_DIMENSION) {
        support::fatal("jpeg bands taller than a frame header can say");
    }
    // The first band's headers, with the whole height in SOF0 and a restart interval before the scan.
    const std::vector<std::uint8_t> & head     = *bands[0];
    const std::size_t                 interval = std::size_t{(pixels.width + 7) / 8} * (band_rows / 8);
    std::vector<std::uint8_t>         out;
    out.reserve(total + 2 * n_bands + 6);
    out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(layouts[0].scan));
    out[layouts[0].sof + 5] = static_cast<std::uint8_t>(pixels.height >> 8);
    out[layouts[0].sof + 6] = static_cast<std::uint8_t>(pixels.height & 0xFF);
    const std::uint8_t dri[] =
        {0xFF, 0xDD, 0x00, 0x04, static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval & 0xFF)};
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(layouts[0].sos), std::begin(dri), std::end(dri));
    for (std::size_t k = 0; k < n_bands; ++k) {
        const std::vector<std::uint8_t> & band = *bands[k];
        // The scan's bytes, without the band's own end-of-image marker.
        out.insert(out.end(), band.begin() + static_cast<std::ptrdiff_t>(layouts[k].scan), band.end() - 2);
        if (k + 1 < n_bands) {
            out.push_back(0xFF);
            out.push_back(static_cast<std::uint8_t>(0xD0 + k % 8));
        }
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const pixel_view & pixels, int quality,
                                                                  std::span<const std::uint8_t> icc_profile) {
    // A picture within the pixel limit may still not fit in the memory left; that is this save's failure only. Every
    // error text is made inside, since making one allocates too.
    try {
        if (!is_consistent(pixels)) {
            return std::unexpected(std::string("pixel buffer does not match the image size"));
        }
        if (!icc_profile_fits(icc_profile, pixels.channels == 1 ? 1 : 3)) {
            icc_profile = {};
        }
        return encode_jpeg_unguarded(pixels, quality, icc_profile);
    } catch (const std::bad_alloc &) {
        return std::unexpected(std::string("out of memory"));
    }
}

std::expected<void, std::string> write_image_file(const std::filesystem::path & path, const pixel_view & pixels,
                                                  std::span<const std::uint8_t> icc_profile) {
    const auto format = format_from_extension(path);
    if (!format || (*format != image_format::png && *format != image_format::jpeg)) {
        return std::unexpected(format_error_text(path));
    }
    auto encoded =
        *format == image_format::png ? encode_png(pixels, {}, icc_profile) : encode_jpeg(pixels, 75, icc_profile);
    if (!encoded) {
        return std::unexpected(encoded.error());
    }
    return support::write_file_replacing(path, as_chars(*encoded));
}

std::expected<std::filesystem::path, std::string> write_new_image_file(const support::name_source &  next_name,
                                                                       const pixel_view &            pixels,
                                                                       std::span<const std::uint8_t> icc_profile) {
    std::optional<std::filesystem::path> first = next_name();
    if (!first) {
        return std::unexpected(support::os_error_message(EEXIST));
    }
    const auto format = format_from_extension(*first);
    if (!format || (*format != image_format::png && *format != image_format::jpeg)) {
        return std::unexpected(format_error_text(*first));
    }
    auto encoded =
        *format == image_format::png ? encode_png(pixels, {}, icc_profile) : encode_jpeg(pixels, 75, icc_profile);
    if (!encoded) {
        return std::unexpected(encoded.error());
    }
    // The first name was asked for already; the rest come from next_name as they are needed.
    return support::write_new_file([&]() { return first ? std::exchange(first, std::nullopt) : next_name(); },
                                   as_chars(*encoded));
}

}  // namespace app::worker
