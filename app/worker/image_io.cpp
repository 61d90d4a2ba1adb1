// Image files: reading and decoding by extension, PNG and JPEG encoding, and writing files in place or through a
// temporary file renamed over the target.
#include "app/worker/image_io.h"

#include "app/worker/codec_errors.h"

#include <array>      // std::array
#include <atomic>     // std::atomic
#include <cctype>     // std::isspace
#include <cerrno>     // errno
#include <csetjmp>    // std::jmp_buf, setjmp, longjmp
#include <cstdio>     // std::snprintf
#include <cstdlib>    // std::free
#include <cstring>    // std::memcpy, std::strerror
#include <optional>   // std::optional

#include <fcntl.h>     // open
#include <sys/stat.h>  // stat, fstat, fchmod, S_ISDIR
#include <unistd.h>    // write, close, unlink, getpid

#include <jpeglib.h>
#include <png.h>

namespace app {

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

struct png_io {
    codec::png_failure          failure;
    std::vector<std::uint8_t> * out = nullptr;
};

void png_write_cb(png_structp png, png_bytep data, png_size_t length) {
    auto * io = static_cast<png_io *>(png_get_io_ptr(png));
    io->out->insert(io->out->end(), data, data + length);
}

void png_flush_cb(png_structp) {}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::expected<void, std::string> write_all(int fd, bytes_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string os_error_text(int errno_value) {
    std::string text = std::strerror(errno_value);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text + " (os error " + std::to_string(errno_value) + ")";
}

std::expected<engine::rgb_image, std::string> decode_image(std::span<const std::uint8_t> bytes, image_format format) {
    engine::rgb_image image;
    std::string error = decode_image_into(bytes, format, image);
    if (!error.empty()) {
        return std::unexpected(std::move(error));
    }
    return image;
}

std::expected<engine::rgb_image, std::string> read_image_file(const std::filesystem::path & path) {
    const auto format = format_from_extension(path);
    if (!format) {
        return std::unexpected(format_error_text(path));
    }
    // Non-blocking: opening a named pipe must not wait for a writer (it is refused below).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(os_error_text(errno));
    }
    const fd_closer closer{fd};
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 1 << 16> chunk;
    // A folder opens like a file; its seek end is no size (ext4 reports the largest offset), so ask what it is.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(os_error_text(EISDIR));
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
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
        if (bytes.size() > static_cast<std::size_t>(max_file_bytes)) {  // the file grew while we read it
            return std::unexpected("file too large: more than " + std::to_string(max_file_bytes) + " bytes");
        }
    }
    return decode_image(bytes, *format);
}

pixel_view pixel_view_of(const engine::rgb_image & image) noexcept {
    return {image.bytes, image.width, image.height, 3};
}

pixel_view pixel_view_of(const engine::rgba_image & image) noexcept {
    return {image.bytes, image.width, image.height, 4};
}

static bool is_consistent(const pixel_view & pixels) {
    return (pixels.channels == 1 || pixels.channels == 3 || pixels.channels == 4) && pixels.width > 0 &&
           pixels.height > 0 &&
           pixels.bytes.size() == std::size_t{pixels.width} * pixels.height * pixels.channels;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const pixel_view & pixels,
                                                                 const png_options & options) {
    if (!is_consistent(pixels)) {
        return std::unexpected(std::string("pixel buffer does not match the image size"));
    }
    std::vector<std::uint8_t> out;
    out.reserve(pixels.bytes.size() / 4 + 1024);
    png_io io;
    io.out = &out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io.failure, codec::png_error_cb,
                                                codec::png_warning_cb);
    if (png == nullptr) {
        return std::unexpected(std::string("out of memory"));
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected(std::string("out of memory"));
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected(std::string(io.failure.message));
    }
    png_set_write_fn(png, &io, png_write_cb, png_flush_cb);
    const int color_type = pixels.channels == 1   ? PNG_COLOR_TYPE_GRAY
                           : pixels.channels == 3 ? PNG_COLOR_TYPE_RGB
                                                  : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, pixels.width, pixels.height, 8, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, options.compression_level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, options.adaptive_filter ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{pixels.width} * pixels.channels;
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
        png_write_row(png, pixels.bytes.data() + y * stride);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// libjpeg's memory destination hands back a malloc'ed buffer; freed by its owner below.
struct malloc_deleter {
    void operator()(unsigned char * p) const noexcept { std::free(p); }
};

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const pixel_view & pixels, int quality) {
    if (!is_consistent(pixels)) {
        return std::unexpected(std::string("pixel buffer does not match the image size"));
    }
    jpeg_compress_struct cinfo{};
    codec::jpeg_failure failure;
    unsigned char * buffer = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> rgb_row;
    std::vector<std::uint8_t> out;

    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = codec::jpeg_error_exit_cb;
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return std::unexpected(std::string(failure.message));
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = pixels.width;
    cinfo.image_height = pixels.height;
    const bool grey = pixels.channels == 1;
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    if (pixels.channels == 4) {
        rgb_row.resize(std::size_t{pixels.width} * 3);
    }
    const std::size_t stride = std::size_t{pixels.width} * pixels.channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t * in = pixels.bytes.data() + cinfo.next_scanline * stride;
        JSAMPROW row = const_cast<JSAMPROW>(in);  // libjpeg does not write through input rows
        if (pixels.channels == 4) {
            for (std::uint32_t x = 0; x < pixels.width; ++x) {
                std::memcpy(&rgb_row[3 * x], in + 4 * x, 3);
            }
            row = rgb_row.data();
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    const std::unique_ptr<unsigned char, malloc_deleter> owned(buffer);
    out.assign(buffer, buffer + size);
    return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path & path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(os_error_text(errno));
    }
    fd_closer closer{fd};
    if (auto ok = write_all(fd, bytes); !ok) {
        return ok;
    }
    closer.fd = -1;
    if (::close(fd) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path & path,
                                                       std::span<const std::uint8_t> bytes) {
    static std::atomic<unsigned> counter{0};
    // Replacing must leave what a plain write in place would leave: a link keeps pointing at the file it names,
    // and an existing file keeps its permissions and its refusal to be written.
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        target = std::filesystem::weakly_canonical(target, ec);
        if (ec) {
            return std::unexpected(os_error_text(ec.value()));
        }
    }
    std::optional<mode_t> kept_mode;
    struct stat old_stat {};
    if (::stat(target.c_str(), &old_stat) == 0) {
        if (S_ISDIR(old_stat.st_mode)) {
            return std::unexpected(os_error_text(EISDIR));
        }
        // A rename needs only the folder's permission.
        if (::access(target.c_str(), W_OK) != 0) {
            return std::unexpected(os_error_text(errno));
        }
        kept_mode = old_stat.st_mode & 07777;
    }
    const auto folder = target.parent_path();
    // A hidden name in the target's own folder, so the rename stays on one file system.
    const auto temp = (folder.empty() ? std::filesystem::path(".") : folder) /
                      ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)));
    // Mode 0666 less the umask: a new file gets the permissions a plain create would give it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(os_error_text(errno));
    }
    fd_closer closer{fd};
    const auto fail = [&](int error) {
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(error));
    };
    if (auto ok = write_all(fd, bytes); !ok) {
        ::unlink(temp.c_str());
        return ok;
    }
    if (kept_mode && ::fchmod(fd, *kept_mode) != 0) {
        return fail(errno);
    }
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    closer.fd = -1;
    if (::close(fd) != 0) {
        return fail(errno);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return fail(errno);
    }
    return {};
}

std::expected<void, std::string> write_image_file(const std::filesystem::path & path, const pixel_view & pixels) {
    const auto format = format_from_extension(path);
    if (!format || (*format != image_format::png && *format != image_format::jpeg)) {
        return std::unexpected(format_error_text(path));
    }
    auto encoded = *format == image_format::png ? encode_png(pixels) : encode_jpeg(pixels, 75);
    if (!encoded) {
        return std::unexpected(encoded.error());
    }
    return write_file_atomically(path, *encoded);
}

}  // namespace app
