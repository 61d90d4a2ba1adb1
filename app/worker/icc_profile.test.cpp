// Colour profiles from the photo into the files written from it: read from every format that embeds one, written
// into JPEG and PNG saves and cut-outs (read back with libjpeg's and libpng's own readers), kept off output it does
// not fit, and dropped when damaged.
#include "app/worker/icc_profile.h"

#include "app/worker/image_io.h"
#include "support/parallel.h"
#include "tests/support/every_processor.h"
#include "tests/support/one_processor.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <png.h>

namespace {

namespace fs = std::filesystem;
using bytes  = std::vector<std::uint8_t>;

const fs::path fixtures = ZORVIK_WORKER_FIXTURES;

bytes read_bytes(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What libjpeg's reader finds in a JPEG: the joined profile (empty when none) and the number of ICC segments.
struct jpeg_profile {
    bytes       profile;
    std::size_t n_segments = 0;
};

jpeg_profile read_jpeg_profile(const bytes & file) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr         errors{};
    cinfo.err = jpeg_std_error(&errors);  // exits on a broken file: the test then fails
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_profile found;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        found.n_segments += m->data_length >= 12 && std::memcmp(m->data, "ICC_PROFILE", 12) == 0;
    }
    JOCTET *     data   = nullptr;
    unsigned int length = 0;
    if (jpeg_read_icc_profile(&cinfo, &data, &length)) {
        found.profile.assign(data, data + length);
        std::free(data);
    }
    jpeg_destroy_decompress(&cinfo);
    return found;
}

// The profile in a PNG's iCCP chunk as libpng reads it (which checks it against the colour type); empty when none.
bytes read_png_profile(const fs::path & path) {
    std::FILE * file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    png_structp png  = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop   info = png_create_info_struct(png);
    bytes       profile;
    if (setjmp(png_jmpbuf(png))) {
        ADD_FAILURE() << "libpng failed on " << path;
    } else {
        png_init_io(png, file);
        png_read_info(png, info);
        png_charp   name        = nullptr;
        int         compression = 0;
        png_bytep   data        = nullptr;
        png_uint_32 length      = 0;
        if (png_get_iCCP(png, info, &name, &compression, &data, &length) != 0) {
            profile.assign(data, data + length);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return profile;
}

// The profile a written file carries, by its own library's reader.
bytes written_profile(const fs::path & path) {
    return path.extension() == ".png" ? read_png_profile(path) : read_jpeg_profile(read_bytes(path)).profile;
}

TEST(ColourProfile, EveryFormatThatEmbedsOneGivesItsBytes) {
    const struct {
        const char * file;
        const char * profile;  // empty: none
    } cases[] = {
        {"p3.jpg", "p3.icc"},
        {"p3.png", "p3.icc"},
        {"p3.webp", "p3.icc"},
        {"p3.tif", "p3.icc"},
        {"big.jpg", "big.icc"},
        {"big.png", "big.icc"},
        {"grey-profile.png", "grey.icc"},
        {"grey-profile.jpg", "grey.icc"},
        {"rgb.jpg", ""},
        {"rgb.png", ""},
        {"lossless.webp", ""},
        {"rgb.tif", ""},
        {"rgb.bmp", ""},
        {"palette.gif", ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.file);
        const auto read = app::worker::read_image_and_profile(fixtures / c.file);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->icc_profile, *c.profile ? read_bytes(fixtures / c.profile) : bytes{});
        EXPECT_EQ(read->image.bytes, app::worker::read_image_file(fixtures / c.file)->bytes);
    }
}

TEST(ColourProfile, SavesAndCutOutsCarryTheSameBytes) {
    const test_support::temp_folder temp;
    for (const char * source : {"p3.jpg", "p3.png", "p3.webp", "p3.tif", "big.jpg", "big.png"}) {
        SCOPED_TRACE(source);
        const auto photo = app::worker::read_image_and_profile(fixtures / source).value();
        ASSERT_FALSE(photo.icc_profile.empty());
        // A cut-out is the picture with an alpha channel.
        engine::rgba_image cut{photo.image.width, photo.image.height, {}};
        for (std::size_t i = 0; i < photo.image.bytes.size(); i += 3) {
            cut.bytes.insert(cut.bytes.end(), {photo.image.bytes[i], photo.image.bytes[i + 1], photo.image.bytes[i + 2],
                                               static_cast<std::uint8_t>(i % 255)});
        }
        for (const char * name : {"saved.jpg", "saved.png", "cut.png", "cut.jpg"}) {
            SCOPED_TRACE(name);
            const fs::path                out  = temp.path() / name;
            const app::worker::pixel_view view = std::string_view(name).starts_with("cut")
                                                     ? app::worker::pixel_view_of(cut)
                                                     : app::worker::pixel_view_of(photo.image);
            ASSERT_TRUE(app::worker::write_image_file(out, view, photo.icc_profile).has_value());
            EXPECT_EQ(written_profile(out), photo.icc_profile);
            // Pixels are not converted.
            const auto back = app::worker::read_image_and_profile(out).value();
            if (out.extension() == ".png") {
                EXPECT_EQ(back.image.bytes, photo.image.bytes);
            }
            EXPECT_EQ(back.icc_profile, photo.icc_profile);
        }
        // A profile larger than one segment's 65519 bytes is split over several.
        const std::size_t n_segments = read_jpeg_profile(read_bytes(temp.path() / "saved.jpg")).n_segments;
        EXPECT_EQ(n_segments, (photo.icc_profile.size() + 65518) / 65519);
    }
}

TEST(ColourProfile, ABandedJpegHasTheProfileOnceInItsHeader) {
    // Two megapixels: coded in bands when more than one processor may run, which the test allows however it was
    // started.
    const test_support::every_processor widened;
    if (support::n_parallel_threads() < 2) {
        GTEST_SKIP() << "one processor only: a JPEG is coded in one pass, without bands";
    }
    constexpr std::uint32_t width = 2000, height = 1000;
    bytes                   pixels(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 7 / 3);
    }
    const app::worker::pixel_view view{pixels, width, height, 3};
    for (const char * icc : {"p3.icc", "big.icc"}) {
        SCOPED_TRACE(icc);
        const bytes profile = read_bytes(fixtures / icc);
        const auto  with    = app::worker::encode_jpeg(view, 75, profile).value();
        const auto  without = app::worker::encode_jpeg(view, 75).value();
        bytes       one_pass;
        {
            const test_support::one_processor pinned;
            ASSERT_TRUE(pinned.is_pinned());
            one_pass = app::worker::encode_jpeg(view, 75, profile).value();
        }
        EXPECT_NE(with, one_pass) << "not coded in bands";
        const auto found = read_jpeg_profile(with);
        EXPECT_EQ(found.profile, profile);
        EXPECT_EQ(found.n_segments, (profile.size() + 65518) / 65519);
        EXPECT_EQ(app::worker::decode_image(with, app::worker::image_format::jpeg)->bytes,
                  app::worker::decode_image(without, app::worker::image_format::jpeg)->bytes);
    }
}

TEST(ColourProfile, IsWrittenOnlyWhereItFitsTheOutput) {
    const test_support::temp_folder temp;
    const bytes                     grey = read_bytes(fixtures / "grey.icc");
    const bytes                     p3   = read_bytes(fixtures / "p3.icc");
    // A grey photo opens as RGB: its grey profile would misdescribe every file written from it.
    for (const char * source : {"grey-profile.png", "grey-profile.jpg"}) {
        SCOPED_TRACE(source);
        const auto photo = app::worker::read_image_and_profile(fixtures / source).value();
        ASSERT_EQ(photo.icc_profile, grey);
        for (const char * name : {"rgb.png", "rgb.jpg"}) {
            ASSERT_TRUE(app::worker::write_image_file(temp.path() / name, app::worker::pixel_view_of(photo.image),
                                                      photo.icc_profile));
            EXPECT_EQ(written_profile(temp.path() / name), bytes{}) << name;
        }
    }
    // On grey output it is the other way round.
    const bytes                   grey_pixels(13 * 7, 128);
    const app::worker::pixel_view grey_view{grey_pixels, 13, 7, 1};
    for (const char * name : {"grey.png", "grey.jpg"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(app::worker::write_image_file(temp.path() / name, grey_view, grey));
        EXPECT_EQ(written_profile(temp.path() / name), grey);
        ASSERT_TRUE(app::worker::write_image_file(temp.path() / name, grey_view, p3));
        EXPECT_EQ(written_profile(temp.path() / name), bytes{});
    }
}

TEST(ColourProfile, ADamagedProfileIsDroppedAndThePhotoStillOpensAndSaves) {
    const test_support::temp_folder temp;
    const struct {
        const char * file;
        const char * intact;  // the same pixels with a sound profile
    } cases[] = {
        {"damaged-missing.jpg", "big.jpg"},   // a piece left out
        {"damaged-repeated.jpg", "big.jpg"},  // the first piece twice, the second missing
        {"damaged-numbered.jpg", "big.jpg"},  // piece 4 of 3
        {"damaged-zero.jpg", "big.jpg"},      // piece 0
        {"damaged-count.jpg", "big.jpg"},     // one piece counts 4, the others 3
        {"damaged-short.jpg", "big.jpg"},     // the last piece cut short: less than the header declares
        {"damaged-prefix.jpg", "big.jpg"},    // a fourth segment too short to hold its number and count
        {"damaged-size.jpg", "p3.jpg"},       // the header declares 4 bytes more than there are
        {"damaged-size.tif", "p3.tif"},      {"damaged-tag.webp", "p3.webp"},  // a tag reaching past the end
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.file);
        const auto photo = app::worker::read_image_and_profile(fixtures / c.file);
        ASSERT_TRUE(photo.has_value()) << photo.error();
        EXPECT_EQ(photo->icc_profile, bytes{});
        EXPECT_EQ(photo->image.bytes, app::worker::read_image_file(fixtures / c.intact)->bytes);
        for (const char * name : {"out.jpg", "out.png"}) {
            ASSERT_TRUE(app::worker::write_image_file(temp.path() / name, app::worker::pixel_view_of(photo->image),
                                                      photo->icc_profile));
            EXPECT_EQ(written_profile(temp.path() / name), bytes{}) << name;
        }
    }
}

}  // namespace
