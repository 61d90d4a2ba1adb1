// Image decoding over the reference libraries: libpng, libjpeg-turbo, giflib, libwebp, libtiff and stb_image (BMP).
// A photo's orientation tag (EXIF in JPEG, PNG and WebP; TIFF's own) is applied here, so callers get it upright.
// libpng and libjpeg report errors by longjmp. The calls that may jump sit in a frame function of their own whose
// setjmp is the jump's target; what it builds belongs to its caller, so no object changed after the setjmp is read
// after a jump, and no object with a destructor is alive across a library call there. This file keeps to C++20 (no
// std::expected) so that the fuzz build, made with the release's clang and libFuzzer, compiles it unchanged.
#include "app/worker/image_decode.h"

#include "app/worker/codec_errors.h"
#include "app/worker/exif_orientation.h"
#include "app/worker/icc_profile.h"
#include "support/fresh_bytes.h"

#include <algorithm>     // std::min, std::max
#include <array>         // std::array
#include <atomic>        // std::atomic
#include <cctype>        // std::tolower
#include <csetjmp>       // std::jmp_buf, setjmp, longjmp
#include <cstdarg>       // va_list
#include <cstdio>        // std::snprintf, std::vsnprintf
#include <cstdlib>       // std::malloc, std::free
#include <cstring>       // std::memcpy
#include <limits>        // std::numeric_limits
#include <memory>        // std::unique_ptr
#include <new>           // std::bad_alloc
#include <optional>      // std::optional
#include <system_error>  // std::system_error
#include <thread>        // std::thread
#include <vector>        // std::vector

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace app::worker {

namespace {

using bytes_view = std::span<const std::uint8_t>;
// A value or an error text.
struct failure {
    std::string text;
};

failure fail(std::string text) {
    return failure{std::move(text)};
}

template <class T>
class outcome {
public:
    outcome(T value) : value_(std::move(value)) {}
    outcome(failure f) : error_(std::move(f.text)) {}
    explicit            operator bool() const noexcept { return value_.has_value(); }
    T &                 operator*() noexcept { return *value_; }
    const std::string & error() const noexcept { return error_; }

private:
    std::optional<T> value_;
    std::string      error_;
};

template <>
class outcome<void> {
public:
    outcome() = default;
    outcome(failure f) : failed_(true), error_(std::move(f.text)) {}
    explicit            operator bool() const noexcept { return !failed_; }
    const std::string & error() const noexcept { return error_; }

private:
    bool        failed_ = false;
    std::string error_;
};

using decode_result = outcome<engine::rgb_image>;

std::string to_lower(std::string text) {
    for (auto & c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The extension without its dot, as text; empty when there is none.
std::string extension_text(const std::filesystem::path & path) {
    const auto ext = path.extension().string();
    return ext.empty() ? std::string{} : ext.substr(1);
}

// Checks the declared size before anything of that size is allocated.
outcome<void> check_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) {
        return fail("image has no pixels: " + std::to_string(width) + "x" + std::to_string(height));
    }
    if (width > max_decode_pixels || height > max_decode_pixels || width * height > max_decode_pixels) {
        return fail("image too large: " + std::to_string(width) + "x" + std::to_string(height) +
                    " pixels (the limit is " + std::to_string(max_decode_pixels) + ")");
    }
    return {};
}

engine::rgb_image make_rgb(std::uint32_t width, std::uint32_t height) {
    engine::rgb_image image;
    image.width  = width;
    image.height = height;
    image.bytes  = support::fresh_bytes(std::size_t{width} * height * 3);
    return image;
}

// ---- PNG -------------------------------------------------------------------------------------------------------

struct png_io {
    const std::uint8_t * data = nullptr;
    std::size_t          size = 0;
    std::size_t          pos  = 0;
    codec::png_failure   failure;
};

void png_read_cb(png_structp png, png_bytep out, png_size_t length) {
    auto * io = static_cast<png_io *>(png_get_io_ptr(png));
    if (length > io->size - io->pos) {
        png_error(png, "truncated PNG file");
    }
    std::memcpy(out, io->data + io->pos, length);
    io->pos += length;
}

// libpng allocates a metadata chunk (eXIf, tEXt, ...) at the length the file declares, before reading it: a few
// bytes could ask for 2 GiB. Its own buffers hold about a row (at most 8 bytes a pixel), so this bound still admits
// rows of 8 million pixels; a larger request fails as if memory had run out (a metadata chunk is then skipped).
constexpr png_alloc_size_t max_png_allocation = png_alloc_size_t{64} << 20;

png_voidp png_limited_malloc(png_structp, png_alloc_size_t size) {
    return size <= max_png_allocation ? std::malloc(size) : nullptr;
}

void png_plain_free(png_structp, png_voidp block) {
    std::free(block);
}

// The text chunks are discarded unread (no text is used): libpng's tEXt reader, when it cannot get a buffer of the
// chunk's length (one over the bound above), returns without skipping the chunk's data, and the next chunk header is
// then read from inside that text. A discarded chunk is skipped without any allocation. May longjmp (the list is
// allocated), so it is called in the frame.
void discard_png_text_chunks(png_structp png) {
    static constexpr char text_chunks[] = "tEXt\0zTXt\0iTXt";  // each name ends with a NUL
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, reinterpret_cast<png_const_bytep>(text_chunks), 3);
}

// What a PNG decode leaves behind. It belongs to decode_png, so read_png_frame may longjmp without leaving a value
// that was changed after its setjmp.
struct png_decode {
    engine::rgb_image         image;
    std::vector<png_bytep>    rows;
    std::string               size_error;
    orientation               turn = orientation::top_left;
    std::vector<std::uint8_t> icc_profile;
};

// The iCCP chunk's profile (libpng has checked that its colour space suits the colour type).
void read_png_icc_profile(png_structp png, png_infop info, std::vector<std::uint8_t> & icc_profile) {
    png_charp   name        = nullptr;
    int         compression = 0;
    png_bytep   profile     = nullptr;
    png_uint_32 length      = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0) {
        icc_profile = checked_icc_profile({profile, length});
    }
}

// The libpng calls, any of which may longjmp back here. Holds no object with a destructor across a libpng call, and
// keeps what it makes in `out`. False when libpng reported an error (its text is in the io's failure).
bool read_png_frame(png_structp png, png_infop info, png_decode & out) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    discard_png_text_chunks(png);
    png_read_info(png, info);
    read_png_icc_profile(png, info, out.icc_profile);
    const png_uint_32 width  = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (auto ok = check_size(width, height); !ok) {
        out.size_error = ok.error();
        return true;
    }
    const int color_type = png_get_color_type(png, info);
    png_set_scale_16(png);
    png_set_strip_alpha(png);
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    }
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0) {
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{width} * 3) {
        png_error(png, "unexpected PNG row layout");
    }
    out.image = make_rgb(width, height);
    out.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        out.rows[y] = out.image.bytes.data() + std::size_t{y} * width * 3;
    }
    png_read_image(png, out.rows.data());
    png_read_end(png, info);  // an eXIf chunk may also come after the pixels
    png_uint_32 exif_size = 0;
    png_bytep   exif      = nullptr;
    if (png_get_eXIf_1(png, info, &exif_size, &exif) != 0) {
        out.turn = exif_orientation({exif, exif_size});
    }
    return true;
}

// libpng's read and info structures, destroyed on every path out of decode_png: a std::bad_alloc thrown by the
// frame (the picture, the profile) skips the code after it.
struct png_reader {
    png_structp png  = nullptr;
    png_infop   info = nullptr;

    png_reader()                               = default;
    png_reader(const png_reader &)             = delete;
    png_reader & operator=(const png_reader &) = delete;
    ~png_reader() { close(); }

    // Frees what libpng holds now; a later call does nothing (libpng clears the pointers).
    void close() noexcept { png_destroy_read_struct(&png, &info, nullptr); }
};

decode_result decode_png(bytes_view bytes, std::vector<std::uint8_t> & icc_profile) {
    png_io io;
    io.data = bytes.data();
    io.size = bytes.size();
    png_reader reader;
    reader.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &io.failure, codec::png_error_cb,
                                          codec::png_warning_cb, nullptr, png_limited_malloc, png_plain_free);
    if (reader.png == nullptr) {
        return fail(std::string("out of memory"));
    }
    reader.info = png_create_info_struct(reader.png);
    if (reader.info == nullptr) {
        return fail(std::string("out of memory"));
    }
    png_set_read_fn(reader.png, &io, png_read_cb);
    png_decode out;
    const bool read = read_png_frame(reader.png, reader.info, out);
    reader.close();
    if (!read) {
        return fail(std::string(io.failure.message));
    }
    if (!out.size_error.empty()) {
        return fail(std::move(out.size_error));
    }
    apply_orientation(out.image, out.turn);
    icc_profile = std::move(out.icc_profile);
    return std::move(out.image);
}

// ---- JPEG ------------------------------------------------------------------------------------------------------

// A file that ends early is only a warning to libjpeg (it pads with grey); we refuse it like other decoders do.
void jpeg_emit_message_cb(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
        codec::jpeg_error_exit_cb(cinfo);
    }
}

// Adobe CMYK/YCCK JPEGs store inverted ink values; libjpeg gives CMYK, which we turn into RGB.
void cmyk_row_to_rgb(const std::uint8_t * in, std::uint8_t * out, std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned k = in[4 * x + 3];
        for (int c = 0; c < 3; ++c) {
            out[3 * x + c] = static_cast<std::uint8_t>((in[4 * x + c] * k + 127) / 255);
        }
    }
}

// Stored rows are handed to the thread that turns them in bands of this many (libjpeg gives 8 or 16 at a time).
constexpr std::uint32_t jpeg_turn_band = 64;

// How far the frame has decoded, for the thread that turns a photo upright meanwhile (libjpeg decodes on one
// thread, leaving the other processors free). The frame fills in the picture's place and size, then publishes the
// count of stored rows fully written into the picture (release); the thread reads the count (acquire) and turns
// those rows.
struct jpeg_rows_ready {
    static constexpr std::uint32_t abandoned = std::numeric_limits<std::uint32_t>::max();  // the decode failed

    const std::uint8_t *       stored = nullptr;
    std::uint32_t              width  = 0;
    std::uint32_t              height = 0;
    std::atomic<std::uint32_t> rows{0};  // stays 0 until the fields above are filled in

    void publish(std::uint32_t count) noexcept {
        rows.store(count, std::memory_order_release);
        rows.notify_all();
    }
};

// The thread that turns a JPEG's rows upright while the frame decodes the next ones. Joined before it is destroyed,
// on every path out of decode_jpeg (a std::bad_alloc thrown by the frame included): a decode that did not end well
// is abandoned first, so the thread never waits for rows that will not come.
class jpeg_turner {
public:
    jpeg_turner()                                = default;
    jpeg_turner(const jpeg_turner &)             = delete;
    jpeg_turner & operator=(const jpeg_turner &) = delete;
    ~jpeg_turner() { finish(false); }

    // False when no thread could be started; the picture is then turned after the decode.
    bool start(orientation how) {
        how_ = how;
        try {
            thread_ = std::thread([this] { run(); });
            return true;
        } catch (...) {  // std::system_error, or std::bad_alloc for the thread's own state
            return false;
        }
    }

    jpeg_rows_ready & ready() noexcept { return ready_; }

    // Tells the thread that every row is written (a complete decode) or that no more will come, and waits for it.
    // False when the thread found no memory for the upright picture.
    bool finish(bool decoded) {
        if (!thread_.joinable()) {
            return true;
        }
        ready_.publish(decoded ? ready_.height : jpeg_rows_ready::abandoned);
        thread_.join();
        return !out_of_memory_;
    }

    void swap_into(engine::rgb_image & image) {
        const auto [width, height] = upright_size(how_, image.width, image.height);
        image.bytes                = std::move(upright_);
        image.width                = width;
        image.height               = height;
    }

private:
    void run() {
        try {
            std::uint32_t rows = wait_past(0);
            if (rows == jpeg_rows_ready::abandoned) {
                return;
            }
            upright_             = support::fresh_bytes(std::size_t{ready_.width} * ready_.height * 3);
            std::uint32_t turned = 0;
            while (rows != jpeg_rows_ready::abandoned) {
                turn_stored_rows(ready_.stored, ready_.width, ready_.height, how_, turned, rows, upright_.data());
                turned = rows;
                if (turned == ready_.height) {
                    return;
                }
                rows = wait_past(turned);
            }
        } catch (const std::bad_alloc &) {
            out_of_memory_ = true;
        }
    }

    std::uint32_t wait_past(std::uint32_t rows) noexcept {
        ready_.rows.wait(rows, std::memory_order_acquire);
        return ready_.rows.load(std::memory_order_acquire);
    }

    orientation               how_ = orientation::top_left;
    jpeg_rows_ready           ready_;
    std::vector<std::uint8_t> upright_;
    bool                      out_of_memory_ = false;
    std::thread               thread_;
};

// What a JPEG decode leaves behind, owned by decode_jpeg for the same reason as png_decode.
struct jpeg_decode {
    engine::rgb_image         image;
    std::vector<std::uint8_t> cmyk_row;
    std::string               size_error;
    orientation               turn = orientation::top_left;
    std::vector<std::uint8_t> icc_profile;
    jpeg_turner *             turner = nullptr;  // starts a thread that turns the rows as they come
    jpeg_rows_ready *         ready  = nullptr;  // set when that thread runs
};

// The profile of the APP2 segments; they must have been kept with jpeg_save_markers.
std::vector<std::uint8_t> jpeg_icc_profile(const jpeg_decompress_struct & cinfo) {
    std::vector<std::span<const std::uint8_t>> payloads;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 2) {
            payloads.emplace_back(m->data, m->data_length);
        }
    }
    return icc_profile_from_jpeg_app2(payloads);
}

// The Orientation of the first APP1 segment that holds EXIF (others hold XMP); the segments must have been kept with
// jpeg_save_markers.
orientation jpeg_exif_orientation(const jpeg_decompress_struct & cinfo) {
    static constexpr std::uint8_t exif_header[] = {'E', 'x', 'i', 'f', 0, 0};
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= sizeof exif_header &&
            std::memcmp(m->data, exif_header, sizeof exif_header) == 0) {
            return exif_orientation({m->data, m->data_length});
        }
    }
    return orientation::top_left;
}

// The libjpeg calls, any of which may longjmp back here (see read_png_frame). The caller destroys the decompressor
// in every case (also one whose creation failed). False when libjpeg reported an error (its text is in `failure`).
bool read_jpeg_frame(jpeg_decompress_struct & cinfo, codec::jpeg_failure & failure, bytes_view bytes,
                     jpeg_decode & out) {
    if (setjmp(failure.jump)) {
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    out.turn        = jpeg_exif_orientation(cinfo);
    out.icc_profile = jpeg_icc_profile(cinfo);
    if (auto ok = check_size(cinfo.image_width, cinfo.image_height); !ok) {
        out.size_error = ok.error();
        return true;
    }
    if (out.turn != orientation::top_left && out.turner->start(out.turn)) {
        out.ready = &out.turner->ready();
    }
    const bool is_cmyk    = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = is_cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.image = make_rgb(cinfo.output_width, cinfo.output_height);
    if (is_cmyk) {
        out.cmyk_row.resize(std::size_t{cinfo.output_width} * 4);
    }
    if (out.ready != nullptr) {
        out.ready->stored = out.image.bytes.data();
        out.ready->width  = out.image.width;
        out.ready->height = out.image.height;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        std::uint8_t * row_out = out.image.bytes.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
        JSAMPROW       row     = is_cmyk ? out.cmyk_row.data() : row_out;
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (is_cmyk) {
            cmyk_row_to_rgb(out.cmyk_row.data(), row_out, cinfo.output_width);
        }
        const std::uint32_t written = cinfo.output_scanline;
        if (out.ready != nullptr && (written % jpeg_turn_band == 0 || written == cinfo.output_height)) {
            out.ready->publish(written);
        }
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

// The decompressor, destroyed on every path out of decode_jpeg: a std::bad_alloc thrown by the frame (the picture
// is allocated after jpeg_start_decompress) skips the code after it, and libjpeg's memory manager holds every buffer
// it made, for a progressive photo the coefficients of the whole picture.
struct jpeg_decompressor {
    jpeg_decompress_struct cinfo{};  // zeroed: destroying it before jpeg_create_decompress does nothing

    jpeg_decompressor()                                      = default;
    jpeg_decompressor(const jpeg_decompressor &)             = delete;
    jpeg_decompressor & operator=(const jpeg_decompressor &) = delete;
    ~jpeg_decompressor() { close(); }

    // Frees what libjpeg holds now; a later call does nothing (libjpeg clears its memory manager).
    void close() noexcept { jpeg_destroy_decompress(&cinfo); }
};

decode_result decode_jpeg(bytes_view bytes, std::vector<std::uint8_t> & icc_profile) {
    jpeg_decompressor   decompressor;
    codec::jpeg_failure failure;
    decompressor.cinfo.err       = jpeg_std_error(&failure.manager);
    failure.manager.error_exit   = codec::jpeg_error_exit_cb;
    failure.manager.emit_message = jpeg_emit_message_cb;
    jpeg_decode out;
    jpeg_turner turner;  // destroyed first: its thread may still read out.image
    out.turner      = &turner;
    const bool read = read_jpeg_frame(decompressor.cinfo, failure, bytes, out);
    decompressor.close();
    const bool decoded = read && out.size_error.empty();
    if (!turner.finish(decoded) && decoded) {
        return fail(std::string("out of memory"));
    }
    if (!read && failure.manager.msg_code == JERR_OUT_OF_MEMORY) {
        return fail(std::string("out of memory"));  // as the encoder says it, not "Insufficient memory (case N)"
    }
    if (!read) {
        return fail(std::string(failure.message));
    }
    if (!out.size_error.empty()) {
        return fail(std::move(out.size_error));
    }
    if (out.ready != nullptr) {
        turner.swap_into(out.image);
    } else {
        apply_orientation(out.image, out.turn);
    }
    icc_profile = std::move(out.icc_profile);
    return std::move(out.image);
}

// ---- BMP (stb_image) -------------------------------------------------------------------------------------------

std::uint32_t read_le32(bytes_view bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

// stb_image reads past the end of a BMP as zero bytes; an uncompressed BMP whose pixel rows do not fit in the file
// is refused here instead of coming out partly black.
outcome<void> check_bmp_length(bytes_view bytes) {
    if (bytes.size() < 34 || bytes[0] != 'B' || bytes[1] != 'M') {
        return fail(std::string("not a BMP file"));
    }
    const std::uint32_t header_size = read_le32(bytes, 14);
    if (header_size < 40) {
        return {};  // the old OS/2 header: stb checks it itself
    }
    const std::uint64_t offset      = read_le32(bytes, 10);
    const auto          width       = static_cast<std::int32_t>(read_le32(bytes, 18));
    const auto          height      = static_cast<std::int32_t>(read_le32(bytes, 22));
    const std::uint32_t bits        = std::uint32_t{bytes[28]} | std::uint32_t{bytes[29]} << 8;
    const std::uint32_t compression = read_le32(bytes, 30);
    if (compression != 0 && compression != 3 && compression != 6) {
        return {};
    }
    const std::uint64_t abs_width  = width < 0 ? -std::int64_t{width} : width;
    const std::uint64_t abs_height = height < 0 ? -std::int64_t{height} : height;
    if (auto ok = check_size(abs_width, abs_height); !ok) {
        return ok;
    }
    const std::uint64_t stride = (abs_width * bits + 31) / 32 * 4;
    if (offset + stride * abs_height > bytes.size()) {
        return fail(std::string("truncated BMP file"));
    }
    return {};
}

struct stbi_freer {
    void operator()(stbi_uc * pixels) const noexcept { stbi_image_free(pixels); }
};

decode_result decode_bmp(bytes_view bytes) {
    if (auto ok = check_bmp_length(bytes); !ok) {
        return fail(ok.error());
    }
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(std::string("BMP file too large"));
    }
    const auto length   = static_cast<int>(bytes.size());
    int        width    = 0;
    int        height   = 0;
    int        channels = 0;
    if (stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) == 0) {
        return fail(std::string(stbi_failure_reason()));
    }
    if (auto ok = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)); !ok) {
        return fail(ok.error());
    }
    // Freed on every path: the picture's own allocation below may fail.
    const std::unique_ptr<stbi_uc, stbi_freer> pixels(
        stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 3));
    if (!pixels) {
        return fail(std::string(stbi_failure_reason()));
    }
    auto image = make_rgb(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    std::memcpy(image.bytes.data(), pixels.get(), image.bytes.size());
    return image;
}

// ---- GIF -------------------------------------------------------------------------------------------------------

struct gif_reader {
    bytes_view  bytes;
    std::size_t pos = 0;
};

int gif_read_cb(GifFileType * gif, GifByteType * out, int length) {
    auto *            reader = static_cast<gif_reader *>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), reader->bytes.size() - reader->pos);
    std::memcpy(out, reader->bytes.data() + reader->pos, n);
    reader->pos += n;
    return static_cast<int>(n);
}

struct gif_closer {
    void operator()(GifFileType * gif) const noexcept {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

std::string gif_error_text(int code) {
    const char * text = GifErrorString(code);
    return text != nullptr ? std::string(text) : "GIF error " + std::to_string(code);
}

// Paints the first frame's indices onto the canvas (already filled with the background colour).
outcome<void> read_gif_frame(GifFileType * gif, engine::rgb_image & canvas) {
    if (DGifGetImageDesc(gif) == GIF_ERROR) {
        return fail(gif_error_text(gif->Error));
    }
    const GifImageDesc & desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) {
        return fail(std::string("GIF frame has no pixels"));
    }
    if (auto ok = check_size(static_cast<std::uint64_t>(desc.Width), static_cast<std::uint64_t>(desc.Height)); !ok) {
        return fail(ok.error());
    }
    const ColorMapObject * map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) {
        return fail(std::string("GIF has no colour map"));
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    const auto                paint = [&](int row) {
        const long long y = static_cast<long long>(desc.Top) + row;
        if (y < 0 || y >= canvas.height) {
            return;
        }
        for (int col = 0; col < desc.Width; ++col) {
            const long long x = static_cast<long long>(desc.Left) + col;
            if (x < 0 || x >= canvas.width || line[static_cast<std::size_t>(col)] >= map->ColorCount) {
                continue;
            }
            const GifColorType & colour = map->Colors[line[static_cast<std::size_t>(col)]];
            std::uint8_t *       px = canvas.bytes.data() + (static_cast<std::size_t>(y) * canvas.width + x) * 3;
            px[0] = colour.Red;
            px[1] = colour.Green;
            px[2] = colour.Blue;
        }
    };
    // Interlaced frames come in four passes: every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd
    // from 1.
    static constexpr std::array<int, 4> pass_start{0, 4, 2, 1};
    static constexpr std::array<int, 4> pass_step{8, 8, 4, 2};
    const int                           n_passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < n_passes; ++pass) {
        const int start = desc.Interlace ? pass_start[static_cast<std::size_t>(pass)] : 0;
        const int step  = desc.Interlace ? pass_step[static_cast<std::size_t>(pass)] : 1;
        for (int row = start; row < desc.Height; row += step) {
            if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) {
                return fail(gif_error_text(gif->Error));
            }
            paint(row);
        }
    }
    return {};
}

decode_result decode_gif(bytes_view bytes) {
    gif_reader                               reader{bytes, 0};
    int                                      error = 0;
    std::unique_ptr<GifFileType, gif_closer> gif(DGifOpen(&reader, gif_read_cb, &error));
    if (!gif) {
        return fail(gif_error_text(error));
    }
    if (auto ok = check_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                             static_cast<std::uint64_t>(std::max(gif->SHeight, 0)));
        !ok) {
        return fail(ok.error());
    }
    auto canvas = make_rgb(static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight));
    if (gif->SColorMap != nullptr && gif->SBackGroundColor >= 0 && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
        const GifColorType & bg = gif->SColorMap->Colors[gif->SBackGroundColor];
        for (std::size_t i = 0; i < canvas.bytes.size(); i += 3) {
            canvas.bytes[i]     = bg.Red;
            canvas.bytes[i + 1] = bg.Green;
            canvas.bytes[i + 2] = bg.Blue;
        }
    }
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
            return fail(gif_error_text(gif->Error));
        }
        if (record == IMAGE_DESC_RECORD_TYPE) {
            if (auto ok = read_gif_frame(gif.get(), canvas); !ok) {
                return fail(ok.error());
            }
            return canvas;
        }
        if (record == TERMINATE_RECORD_TYPE) {
            return fail(std::string("GIF has no image"));
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int           code  = 0;
            GifByteType * block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
                return fail(gif_error_text(gif->Error));
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
                    return fail(gif_error_text(gif->Error));
                }
            }
            continue;
        }
        return fail(std::string("GIF record of unknown type"));
    }
}

// ---- WebP ------------------------------------------------------------------------------------------------------

// The EXIF and ICCP chunks of an extended WebP file, each empty when the file has none.
struct webp_metadata {
    std::vector<std::uint8_t> exif;
    std::vector<std::uint8_t> icc_profile;
};

struct webp_demux_deleter {
    void operator()(WebPDemuxer * demux) const noexcept { WebPDemuxDelete(demux); }
};

webp_metadata read_webp_metadata(bytes_view bytes) {
    webp_metadata  found;
    const WebPData data{bytes.data(), bytes.size()};
    // Deleted on every path: a copy below may fail for want of memory.
    const std::unique_ptr<WebPDemuxer, webp_demux_deleter> demux(WebPDemux(&data));
    if (!demux) {
        return found;
    }
    const std::uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    const auto          copy  = [&](WebPFeatureFlags flag, const char * fourcc, std::vector<std::uint8_t> & to) {
        WebPChunkIterator chunk;
        if ((flags & flag) != 0 && WebPDemuxGetChunk(demux.get(), fourcc, 1, &chunk)) {
            const WebPData payload = chunk.chunk;  // bytes of the file itself, which outlive the iterator
            WebPDemuxReleaseChunkIterator(&chunk);
            to.assign(payload.bytes, payload.bytes + payload.size);
        }
    };
    copy(EXIF_FLAG, "EXIF", found.exif);
    copy(ICCP_FLAG, "ICCP", found.icc_profile);
    return found;
}

decode_result decode_webp_still(bytes_view bytes, std::uint32_t width, std::uint32_t height) {
    auto image = make_rgb(width, height);
    if (WebPDecodeRGBInto(bytes.data(), bytes.size(), image.bytes.data(), image.bytes.size(),
                          static_cast<int>(std::size_t{width} * 3)) == nullptr) {
        return fail(std::string("WebP: could not decode the bitstream"));
    }
    return image;
}

// An animation's first frame, painted at its place on a canvas filled with the animation's background colour: what a
// viewer shows before the animation moves, and how a GIF's first frame is given. The frame is decoded straight into
// the canvas (its rows at the canvas's stride), so nothing of the canvas's size is allocated twice.
decode_result decode_webp_first_frame(bytes_view bytes, std::uint32_t canvas_width, std::uint32_t canvas_height) {
    const WebPData                                         data{bytes.data(), bytes.size()};
    const std::unique_ptr<WebPDemuxer, webp_demux_deleter> demux(WebPDemux(&data));
    if (!demux) {
        return fail(std::string("WebP: could not read the animation"));
    }
    if (WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH) != canvas_width ||
        WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT) != canvas_height) {
        return fail(std::string("WebP: the animation's canvas disagrees with its header"));
    }
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) {
        return fail(std::string("WebP: animation without a frame"));
    }
    // The frame's data are bytes of the file itself, which outlive the iterator.
    const WebPData      fragment = frame.fragment;
    const std::uint64_t left     = static_cast<std::uint64_t>(std::max(frame.x_offset, 0));
    const std::uint64_t top      = static_cast<std::uint64_t>(std::max(frame.y_offset, 0));
    const std::uint64_t width    = static_cast<std::uint64_t>(std::max(frame.width, 0));
    const std::uint64_t height   = static_cast<std::uint64_t>(std::max(frame.height, 0));
    WebPDemuxReleaseIterator(&frame);
    WebPBitstreamFeatures stored;
    if (WebPGetFeatures(fragment.bytes, fragment.size, &stored) != VP8_STATUS_OK ||
        static_cast<std::uint64_t>(stored.width) != width || static_cast<std::uint64_t>(stored.height) != height ||
        width == 0 || height == 0 || left + width > canvas_width || top + height > canvas_height) {
        return fail(std::string("WebP: the animation's first frame does not fit its canvas"));
    }
    auto                image      = make_rgb(canvas_width, canvas_height);
    const std::uint32_t background = WebPDemuxGetI(demux.get(), WEBP_FF_BACKGROUND_COLOR);  // bytes B, G, R, A
    for (std::size_t i = 0; i < image.bytes.size(); i += 3) {
        image.bytes[i]     = static_cast<std::uint8_t>(background >> 16);
        image.bytes[i + 1] = static_cast<std::uint8_t>(background >> 8);
        image.bytes[i + 2] = static_cast<std::uint8_t>(background);
    }
    const std::size_t stride = std::size_t{canvas_width} * 3;
    const std::size_t start  = static_cast<std::size_t>(top) * stride + static_cast<std::size_t>(left) * 3;
    if (WebPDecodeRGBInto(fragment.bytes, fragment.size, image.bytes.data() + start, image.bytes.size() - start,
                          static_cast<int>(stride)) == nullptr) {
        return fail(std::string("WebP: could not decode the bitstream"));
    }
    return image;
}

decode_result decode_webp(bytes_view bytes, std::vector<std::uint8_t> & icc_profile) {
    WebPBitstreamFeatures features;
    const VP8StatusCode   status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) {
        return fail("WebP: " + std::string(status == VP8_STATUS_NOT_ENOUGH_DATA       ? "truncated file"
                                           : status == VP8_STATUS_UNSUPPORTED_FEATURE ? "unsupported feature"
                                                                                      : "invalid bitstream"));
    }
    if (auto ok = check_size(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height));
        !ok) {
        return fail(ok.error());
    }
    const auto    width   = static_cast<std::uint32_t>(features.width);
    const auto    height  = static_cast<std::uint32_t>(features.height);
    decode_result decoded = features.has_animation ? decode_webp_first_frame(bytes, width, height)
                                                   : decode_webp_still(bytes, width, height);
    if (decoded) {
        const webp_metadata metadata = read_webp_metadata(bytes);
        apply_orientation(*decoded, exif_orientation(metadata.exif));
        icc_profile = checked_icc_profile(metadata.icc_profile);
    }
    return decoded;
}

// ---- TIFF ------------------------------------------------------------------------------------------------------

struct tiff_reader {
    bytes_view  bytes;
    toff_t      pos = 0;
    std::string message;
};

tmsize_t tiff_read_cb(thandle_t handle, void * out, tmsize_t length) {
    auto * reader = static_cast<tiff_reader *>(handle);
    if (length <= 0 || reader->pos >= reader->bytes.size()) {
        return 0;
    }
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), reader->bytes.size() - reader->pos);
    std::memcpy(out, reader->bytes.data() + reader->pos, n);
    reader->pos += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t tiff_write_cb(thandle_t, void *, tmsize_t) {
    return 0;
}

toff_t tiff_seek_cb(thandle_t handle, toff_t offset, int whence) {
    auto * reader = static_cast<tiff_reader *>(handle);
    toff_t base   = 0;
    if (whence == SEEK_CUR) {
        base = reader->pos;
    } else if (whence == SEEK_END) {
        base = reader->bytes.size();
    }
    reader->pos = base + offset;
    return reader->pos;
}

int tiff_close_cb(thandle_t) {
    return 0;
}

toff_t tiff_size_cb(thandle_t handle) {
    return static_cast<tiff_reader *>(handle)->bytes.size();
}

int tiff_map_cb(thandle_t, void **, toff_t *) {
    return 0;
}

void tiff_unmap_cb(thandle_t, void *, toff_t) {}

int tiff_error_cb(TIFF *, void * user_data, const char * module, const char * format, va_list args) {
    auto * reader = static_cast<tiff_reader *>(user_data);
    if (reader->message.empty()) {
        std::array<char, 256> text{};
        std::vsnprintf(text.data(), text.size(), format, args);
        reader->message =
            module != nullptr && *module != '\0' ? std::string(module) + ": " + text.data() : std::string(text.data());
    }
    return 1;
}

int tiff_warning_cb(TIFF *, void *, const char *, const char *, va_list) {
    return 1;
}

struct tiff_closer {
    void operator()(TIFF * tif) const noexcept { TIFFClose(tif); }
};

struct tiff_options_deleter {
    void operator()(TIFFOpenOptions * options) const noexcept { TIFFOpenOptionsFree(options); }
};

decode_result decode_tiff(bytes_view bytes, std::vector<std::uint8_t> & icc_profile) {
    tiff_reader                                            reader{bytes, 0, {}};
    std::unique_ptr<TIFFOpenOptions, tiff_options_deleter> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error_cb, &reader);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning_cb, &reader);
    // No single allocation inside libtiff beyond 256 MiB (a strip or tile buffer of a crafted file).
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t{256} << 20);
    std::unique_ptr<TIFF, tiff_closer> tif(TIFFClientOpenExt("memory", "rm", &reader, tiff_read_cb, tiff_write_cb,
                                                             tiff_seek_cb, tiff_close_cb, tiff_size_cb, tiff_map_cb,
                                                             tiff_unmap_cb, options.get()));
    const auto                         failure = [&](const char * fallback) {
        return fail(reader.message.empty() ? std::string(fallback) : reader.message);
    };
    if (!tif) {
        return failure("not a TIFF file");
    }
    std::uint32_t width  = 0;
    std::uint32_t height = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    if (auto ok = check_size(width, height); !ok) {
        return fail(ok.error());
    }
    char why[1024] = {};
    if (TIFFRGBAImageOK(tif.get(), why) == 0) {
        return fail("TIFF: " + std::string(why));
    }
    // The stored pixels first: asking for the file's own orientation makes libtiff neither flip nor turn (it would
    // only flip, even for the orientations that need a transposition). The turn is made below, as for EXIF.
    std::uint16_t stored_orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &stored_orientation);
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    if (TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), stored_orientation, 1) == 0) {
        return failure("TIFF: could not read the image");
    }
    auto image = make_rgb(width, height);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t abgr = raster[i];
        image.bytes[3 * i]       = static_cast<std::uint8_t>(TIFFGetR(abgr));
        image.bytes[3 * i + 1]   = static_cast<std::uint8_t>(TIFFGetG(abgr));
        image.bytes[3 * i + 2]   = static_cast<std::uint8_t>(TIFFGetB(abgr));
    }
    apply_orientation(image, orientation_from_tag(stored_orientation));
    std::uint32_t profile_size = 0;
    void *        profile      = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &profile_size, &profile) != 0 && profile != nullptr) {
        icc_profile = checked_icc_profile({static_cast<const std::uint8_t *>(profile), profile_size});
    }
    return image;
}

}  // namespace

std::optional<image_format> format_from_extension(const std::filesystem::path & path) {
    const auto ext = to_lower(extension_text(path));
    if (ext == "png") {
        return image_format::png;
    }
    if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") {
        return image_format::jpeg;
    }
    if (ext == "bmp") {
        return image_format::bmp;
    }
    if (ext == "gif") {
        return image_format::gif;
    }
    if (ext == "webp") {
        return image_format::webp;
    }
    if (ext == "tif" || ext == "tiff") {
        return image_format::tiff;
    }
    return std::nullopt;
}

static decode_result decode_any(std::span<const std::uint8_t> bytes, image_format format,
                                std::vector<std::uint8_t> & icc_profile) {
    if (bytes.empty()) {
        return fail("file is empty");
    }
    switch (format) {
    case image_format::png: return decode_png(bytes, icc_profile);
    case image_format::jpeg: return decode_jpeg(bytes, icc_profile);
    case image_format::bmp: return decode_bmp(bytes);
    case image_format::gif: return decode_gif(bytes);
    case image_format::webp: return decode_webp(bytes, icc_profile);
    case image_format::tiff: return decode_tiff(bytes, icc_profile);
    }
    return fail("unknown image format");
}

std::string decode_image_into(std::span<const std::uint8_t> bytes, image_format format, engine::rgb_image & out,
                              std::vector<std::uint8_t> * icc_profile) {
    // A picture within the pixel limit may still not fit in the memory left; that is the file's failure, not the
    // program's. Each decoder frees its library's structures as the exception passes, and the error text is made
    // inside too.
    try {
        std::vector<std::uint8_t> profile;
        decode_result             decoded = decode_any(bytes, format, profile);
        if (!decoded) {
            return decoded.error().empty() ? std::string("could not decode the image") : decoded.error();
        }
        out = std::move(*decoded);
        if (icc_profile != nullptr) {
            *icc_profile = std::move(profile);
        }
        return {};
    } catch (const std::bad_alloc &) {
        return "out of memory";
    }
}

}  // namespace app::worker
