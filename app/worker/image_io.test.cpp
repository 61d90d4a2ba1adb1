// Decoding every accepted format and sample layout, refusing bad files, and encoding PNG/JPEG. How the encoded
// file reaches the disk is tested with support/file_io.
#include "app/worker/image_io.h"

#include "app/worker/exif_orientation.h"
#include "app/worker/image_decode.h"

#include "support/parallel.h"
#include "tests/support/every_processor.h"
#include "tests/support/one_processor.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <png.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <zlib.h>

#include <random>      // std::mt19937
#include <sched.h>     // sched_getaffinity, sched_setaffinity
#include <sys/stat.h>  // mkfifo

namespace {

using app::worker::orientation;
using test_support::temp_folder;

const std::filesystem::path fixtures = ZORVIK_WORKER_FIXTURES;

std::vector<std::uint8_t> read_bytes(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path & path, const std::vector<std::uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ImageDecode, LosslessFilesGiveTheirExactPixels) {
    for (const char * name :
         {"rgb.png", "grey.png", "palette.png", "rgba.png", "rgb.bmp", "palette.bmp", "palette.gif", "interlaced.gif",
          "lossless.webp", "alpha.webp", "animated.webp", "rgb.tif", "lzw.tif", "grey.tif"}) {
        SCOPED_TRACE(name);
        auto image = app::worker::read_image_file(fixtures / name);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->width, 13u);
        EXPECT_EQ(image->height, 7u);
        EXPECT_EQ(image->bytes, read_bytes(fixtures / (std::string(name) + ".rgb")));
    }
}

TEST(ImageDecode, LossyAndSixteenBitFilesBecomeEightBitRgb) {
    for (const char * name : {"rgb.jpg", "grey.jpg", "cmyk.jpg", "lossy.webp", "animated-alpha.webp"}) {
        SCOPED_TRACE(name);
        auto image = app::worker::read_image_file(fixtures / name);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->width, 13u);
        EXPECT_EQ(image->height, 7u);
        const auto   want      = read_bytes(fixtures / "rgb.png.rgb");
        const auto   want_grey = read_bytes(fixtures / "grey.png.rgb");
        const auto & ref       = std::string(name) == "grey.jpg" ? want_grey : want;
        double       error     = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            error += std::abs(int{image->bytes[i]} - int{ref[i]});
        }
        // Loose: lossy WebP subsamples the chroma of this tiny picture; a channel swap or a shifted row errs far more.
        EXPECT_LT(error / static_cast<double>(ref.size()), 24.0);
    }
    auto grey16 = app::worker::read_image_file(fixtures / "grey16.png");
    ASSERT_TRUE(grey16.has_value()) << grey16.error();
    for (std::uint32_t y = 0; y < 7; ++y) {
        for (std::uint32_t x = 0; x < 13; ++x) {
            const int            want = static_cast<int>(((x * 5000 + y * 300) % 65536) / 257.0 + 0.5);
            const std::uint8_t * px   = &grey16->bytes[(y * 13 + x) * 3];
            EXPECT_NEAR(px[0], want, 1);
            EXPECT_EQ(px[0], px[1]);
            EXPECT_EQ(px[0], px[2]);
        }
    }
}

// Phone photos stored sideways: the decoded picture is the one every viewer shows (Pillow's exif_transpose of the
// same file), in every format that carries the tag. The "far" blocks are over 64 KiB, IFD0 after a thumbnail-sized
// gap: past what a JPEG segment holds.
TEST(ImageDecode, OrientationTagGivesTheUprightPicture) {
    const struct {
        const char * name;
        bool         turned;  // a quarter turn or a diagonal mirror: 7 wide, 13 high
    } cases[] = {
        {"exif1.jpg", false},       {"exif2.jpg", false},    {"exif3.jpg", false},        {"exif4.jpg", false},
        {"exif5.jpg", true},        {"exif6.jpg", true},     {"exif7.jpg", true},         {"exif8.jpg", true},
        {"exif6.png", true},        {"exif5.webp", true},    {"orientation3.tif", false}, {"orientation6.tif", true},
        {"orientation8.tif", true}, {"exif6-far.png", true}, {"exif8-far.webp", true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto image = app::worker::read_image_file(fixtures / c.name);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->width, c.turned ? 7u : 13u);
        EXPECT_EQ(image->height, c.turned ? 13u : 7u);
        EXPECT_EQ(image->bytes, read_bytes(fixtures / (std::string(c.name) + ".upright.rgb")));
    }
}

// Damaged or hostile EXIF blocks (made by make_fixtures.py, put into rgb.jpg and rgb.png) are ignored: the photo
// opens as stored. The one sound block shows that the same files are read for their tag. The "far" blocks have IFD0
// past their first 64 KiB (in PNG and WebP only: a JPEG segment cannot hold them).
TEST(ImageDecode, DamagedExifOpensAsStored) {
    const auto stored_jpeg = app::worker::read_image_file(fixtures / "rgb.jpg").value();
    const auto stored_rgb  = app::worker::read_image_file(fixtures / "rgb.png").value();  // lossless WebP too
    const struct {
        const char *              prefix;
        std::vector<const char *> extensions;
        bool                      far;
    } placements[] = {{"exif-", {".jpg", ".png"}, false}, {"exif-far-", {".png", ".webp"}, true}};
    for (const auto & placement : placements) {
        for (const std::string block : {"sound", "truncated-ifd", "ifd-past-end", "value-past-end", "huge-count",
                                        "ifd-loop", "orientation-0", "orientation-9", "not-tiff", "empty"}) {
            if (placement.far && block == "empty") {
                continue;  // an empty block has no IFD0 to move
            }
            for (const std::string extension : placement.extensions) {
                const auto name = placement.prefix + block + extension;
                SCOPED_TRACE(name);
                auto image = app::worker::read_image_file(fixtures / name);
                ASSERT_TRUE(image.has_value()) << image.error();
                auto want = extension == ".jpg" ? stored_jpeg : stored_rgb;
                if (block == "sound") {
                    app::worker::apply_orientation(want, app::worker::orientation::right_top);
                }
                EXPECT_EQ(image->width, want.width);
                EXPECT_EQ(image->height, want.height);
                EXPECT_EQ(image->bytes, want.bytes);
            }
        }
    }
}

// A PNG chunk whose data would pass libpng's allocation bound (64 MiB) is skipped like any metadata we do not use,
// before the pixels or after them, whatever its kind; the pixels are the photo's. One that declares 2 GiB and ends
// with the file is refused as truncated, not read as chunks from inside its data.
TEST(ImageDecode, PngChunksOverTheAllocationBoundAreSkipped) {
    const auto rgb    = read_bytes(fixtures / "rgb.png");
    const auto pixels = read_bytes(fixtures / "rgb.png.rgb");
    // Each chunk's data: 12 bytes of its own fields, then 65 MiB of 'a'. The two files (a chunk before the pixels,
    // one after) are built once; each case writes its chunk's type, fields and CRC in place.
    constexpr std::size_t fields            = 12;
    constexpr std::size_t bulk              = std::size_t{65} << 20;
    const auto            with_chunk_before = [&](const char * chunk) {
        const auto                at = std::search(rgb.begin(), rgb.end(), chunk, chunk + 4) - 4;
        std::vector<std::uint8_t> png(rgb.begin(), at);
        png.reserve(rgb.size() + 12 + fields + bulk);
        for (int k = 0; k < 4; ++k) {
            png.push_back(static_cast<std::uint8_t>((fields + bulk) >> (24 - 8 * k)));
        }
        png.resize(png.size() + 4 + fields, 0);
        png.resize(png.size() + bulk, 'a');
        png.resize(png.size() + 4, 0);
        png.insert(png.end(), at, rgb.end());
        return std::pair{std::move(png), static_cast<std::size_t>(at - rgb.begin()) + 4};
    };
    auto       before   = with_chunk_before("IDAT");
    auto       after    = with_chunk_before("IEND");
    const auto bulk_crc = crc32(0, before.first.data() + before.second + 4 + fields, static_cast<uInt>(bulk));
    const struct {
        const char * type;
        const char * fields;  // 12 bytes: keyword and the like
        bool         after_pixels;
    } cases[] = {
        {"tEXt", "Description\0", false},
        {"tEXt", "Description\0", true},
        {"zTXt", "Commentary\0\0", false},
        {"iTXt", "Comment\0\0\0\0\0", false},
        {"eXIf", "MM\0\x2a\0\0\0\x08\0\0\0\0", false},
        {"zoRv", "private data", false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.after_pixels ? " after the pixels" : ""));
        auto & [png, type_at] = c.after_pixels ? after : before;
        std::copy_n(c.type, 4, png.begin() + static_cast<std::ptrdiff_t>(type_at));
        std::copy_n(c.fields, fields, png.begin() + static_cast<std::ptrdiff_t>(type_at + 4));
        const auto crc =
            crc32_combine(crc32(0, png.data() + type_at, 4 + fields), bulk_crc, static_cast<z_off_t>(bulk));
        for (int k = 0; k < 4; ++k) {
            png[type_at + 4 + fields + bulk + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
        }
        engine::rgb_image image;
        EXPECT_EQ(app::worker::decode_image_into(png, app::worker::image_format::png, image), "");
        EXPECT_EQ(image.bytes, pixels);
    }
    for (const char * name : {"text-declares-2gib.png", "exif-declares-2gib.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(app::worker::read_image_file(fixtures / name).error(), "truncated PNG file");
    }
}

// A JPEG's decoder turns the stored rows in bands while it decodes the next ones: the bands together are the picture
// turned whole after the decode, for RGB rows and for rows converted from CMYK.
TEST(ImageDecode, JpegTurnedWhileDecodedEqualsTheWholePictureTurned) {
    const struct {
        const char * stored;
        const char * tagged;
        orientation  how;
    } cases[] = {
        {"bands.jpg", "bands6.jpg", orientation::right_top},
        {"bands.jpg", "bands3.jpg", orientation::bottom_right},
        {"bands-cmyk.jpg", "bands6-cmyk.jpg", orientation::right_top},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.tagged);
        auto want = app::worker::read_image_file(fixtures / c.stored).value();
        ASSERT_EQ(want.height, 301u);
        app::worker::apply_orientation(want, c.how);
        const auto got = app::worker::read_image_file(fixtures / c.tagged);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->width, want.width);
        EXPECT_EQ(got->height, want.height);
        EXPECT_TRUE(got->bytes == want.bytes);
    }
}

TEST(ImageDecode, ChoosesTheDecoderByExtension) {
    EXPECT_EQ(app::worker::format_from_extension("a/B.JPEG"), app::worker::image_format::jpeg);
    EXPECT_EQ(app::worker::format_from_extension("x.Tif"), app::worker::image_format::tiff);
    EXPECT_EQ(app::worker::format_from_extension("notes.txt"), std::nullopt);
    EXPECT_EQ(app::worker::format_from_extension("noext"), std::nullopt);
    EXPECT_EQ(app::worker::read_image_file(fixtures / "notes.txt").error(), "unsupported image format: txt");
    EXPECT_EQ(app::worker::read_image_file("noext").error(), "file has no extension");
    const temp_folder temp;
    const auto &      dir = temp.path();
    EXPECT_EQ(app::worker::read_image_file(dir / "missing.png").error(), "No such file or directory (os error 2)");
    // A folder that happens to carry an image extension is refused as a folder, not sized as a file.
    std::filesystem::create_directories(dir / "album.png");
    EXPECT_EQ(app::worker::read_image_file(dir / "album.png").error(), "Is a directory (os error 21)");
    // A named pipe or a device would block or never end: refused at once.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    EXPECT_EQ(app::worker::read_image_file(dir / "pipe.png").error(), "not a regular file");
    std::filesystem::create_symlink("/dev/zero", dir / "zero.jpg");
    EXPECT_EQ(app::worker::read_image_file(dir / "zero.jpg").error(), "not a regular file");
}

// Sets a big-endian u32 at `at` and fixes the CRC of the PNG chunk whose data starts at `chunk_data`.
void patch_png_ihdr_size(std::vector<std::uint8_t> & png, std::uint32_t width, std::uint32_t height) {
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) {
            png[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
        }
    };
    put(16, width);
    put(20, height);
    put(29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
}

// A JPEG's SOF0 marker: height and width, big-endian, right after the precision byte.
void patch_jpeg_size(std::vector<std::uint8_t> & jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return;
        }
    }
}

void put_le(std::vector<std::uint8_t> & bytes, std::size_t at, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) {
        bytes[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}

// A little-endian TIFF that declares 100000 x 100000 RGB pixels in one strip and holds none.
std::vector<std::uint8_t> huge_tiff() {
    std::vector<std::uint8_t> t(8 + 2 + 8 * 12 + 4, 0);
    t[0] = 'I';
    t[1] = 'I';
    put_le(t, 2, 42, 2);
    put_le(t, 4, 8, 4);
    put_le(t, 8, 8, 2);
    const std::uint16_t tags[8][3] = {{256, 4, 0}, {257, 4, 0}, {258, 3, 8}, {259, 3, 1},
                                      {262, 3, 2}, {273, 4, 0}, {277, 3, 3}, {279, 4, 0}};
    for (int i = 0; i < 8; ++i) {
        const std::size_t at = 10 + 12 * static_cast<std::size_t>(i);
        put_le(t, at, tags[i][0], 2);
        put_le(t, at + 2, tags[i][1], 2);
        put_le(t, at + 4, 1, 4);
        const std::uint32_t value = i < 2 ? 100000u : (i == 5 ? 8u : (i == 7 ? 3000000000u : tags[i][2]));
        put_le(t, at + 8, value, 4);
    }
    return t;
}

struct bad_case {
    std::string               name;
    std::vector<std::uint8_t> bytes;
    std::string               extension;
};

std::vector<bad_case> bad_files() {
    std::vector<bad_case> cases;
    // bands6.jpg cut at two thirds: its decoder has turned a few bands when the scan ends.
    for (const char * name : {"rgb.png", "rgb.jpg", "rgb.bmp", "palette.gif", "lossless.webp", "animated.webp",
                              "animated-alpha.webp", "rgb.tif", "bands6.jpg", "bands6-cmyk.jpg"}) {
        const auto        good = read_bytes(fixtures / name);
        const std::string ext  = std::filesystem::path(name).extension().string();
        cases.push_back({std::string("truncated ") + name,
                         std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() * 2 / 3), ext});
        auto corrupt = good;
        for (std::size_t i = 0; i < 12 && i < corrupt.size(); ++i) {
            corrupt[i] ^= 0x5A;
        }
        cases.push_back({std::string("corrupt header ") + name, corrupt, ext});
        cases.push_back({std::string("zero bytes ") + name, {}, ext});
    }
    auto png = read_bytes(fixtures / "rgb.png");
    patch_png_ihdr_size(png, 70000, 70000);
    cases.push_back({"huge png", png, ".png"});
    auto jpeg = read_bytes(fixtures / "rgb.jpg");
    patch_jpeg_size(jpeg, 65000, 65000);
    cases.push_back({"huge jpeg", jpeg, ".jpg"});
    auto oriented_jpeg = read_bytes(fixtures / "exif6.jpg");
    patch_jpeg_size(oriented_jpeg, 65000, 65000);
    cases.push_back({"huge oriented jpeg", oriented_jpeg, ".jpg"});
    auto bmp = read_bytes(fixtures / "rgb.bmp");
    put_le(bmp, 18, 60000, 4);
    put_le(bmp, 22, 60000, 4);
    cases.push_back({"huge bmp", bmp, ".bmp"});
    auto gif = read_bytes(fixtures / "palette.gif");
    put_le(gif, 6, 65535, 2);
    put_le(gif, 8, 65535, 2);
    cases.push_back({"huge gif", gif, ".gif"});
    cases.push_back({"huge tiff", huge_tiff(), ".tif"});
    // The first frame's place moved so that the frame reaches past the canvas's right edge (offsets are stored halved).
    auto       animation = read_bytes(fixtures / "animated.webp");
    const auto anmf      = std::search(animation.begin(), animation.end(), std::begin("ANMF"), std::end("ANMF") - 1);
    put_le(animation, static_cast<std::size_t>(anmf - animation.begin()) + 8, 4, 3);
    cases.push_back({"animation frame past its canvas", animation, ".webp"});
    cases.push_back({"png named jpg", read_bytes(fixtures / "rgb.png"), ".jpg"});
    cases.push_back({"jpeg named webp", read_bytes(fixtures / "rgb.jpg"), ".webp"});
    cases.push_back({"gif named tiff", read_bytes(fixtures / "palette.gif"), ".tiff"});
    return cases;
}

TEST(ImageDecode, BadFilesFailWithATextAndNoCrash) {
    const temp_folder temp;
    const auto &      dir = temp.path();
    for (const auto & c : bad_files()) {
        SCOPED_TRACE(c.name);
        const auto path = dir / ("bad" + c.extension);
        write_bytes(path, c.bytes);
        auto image = app::worker::read_image_file(path);
        ASSERT_FALSE(image.has_value());
        EXPECT_FALSE(image.error().empty());
        if (c.name.starts_with("huge")) {
            EXPECT_TRUE(image.error().starts_with("image too large: ")) << image.error();
        }
    }
}

TEST(ImageEncode, PngAndJpegReadBack) {
    const temp_folder temp;
    const auto &      dir = temp.path();
    const auto        rgb = app::worker::read_image_file(fixtures / "rgb.png").value();
    ASSERT_TRUE(app::worker::write_image_file(dir / "out.PNG", app::worker::pixel_view_of(rgb)).has_value());
    EXPECT_EQ(app::worker::read_image_file(dir / "out.PNG")->bytes, rgb.bytes);

    engine::rgba_image rgba{2, 1, {10, 20, 30, 0, 40, 50, 60, 255}};
    ASSERT_TRUE(app::worker::write_image_file(dir / "cut.png", app::worker::pixel_view_of(rgba)).has_value());
    EXPECT_EQ(app::worker::read_image_file(dir / "cut.png")->bytes,
              (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60}));

    ASSERT_TRUE(app::worker::write_image_file(dir / "out.jpeg", app::worker::pixel_view_of(rgb)).has_value());
    const auto jpeg = read_bytes(dir / "out.jpeg");
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(app::worker::read_image_file(dir / "out.jpeg")->width, 13u);

    EXPECT_EQ(app::worker::write_image_file(dir / "out", app::worker::pixel_view_of(rgb)).error(),
              "file has no extension");
    EXPECT_EQ(app::worker::write_image_file(dir / "out.gif", app::worker::pixel_view_of(rgb)).error(),
              "unsupported image format: gif");
    EXPECT_EQ(app::worker::write_image_file(dir / "no/such/dir/out.png", app::worker::pixel_view_of(rgb)).error(),
              "No such file or directory (os error 2)");
}

// Test pictures whose PNG is several compressed pieces, from a seeded generator. A photo: colour gradients under
// 5 bits of noise. A pattern: a random value per column plus one per row, which makes every row filter win on
// some rows (Paeth predicts it exactly where it picks well).
enum class picture_kind { photo, pattern };

std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                       picture_kind kind) {
    std::mt19937              random(width * 31 + height * 7 + channels);
    std::vector<std::uint8_t> column(std::size_t{width} * channels);
    for (std::uint8_t & v : column) {
        v = static_cast<std::uint8_t>(random());
    }
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * channels);
    std::size_t               i = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto row_value = static_cast<std::uint8_t>(random());
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t c = 0; c < channels; ++c, ++i) {
                const std::uint32_t base = c % 2 == 0 ? x * 200 / width : (x + y) * 200 / (width + height);
                bytes[i]                 = static_cast<std::uint8_t>(
                    kind == picture_kind::photo ? base + (random() & 31) : column[i % column.size()] + row_value);
            }
        }
    }
    return bytes;
}

// The pixels libpng decodes from a PNG held in memory, in the file's own layout; empty when libpng refuses it.
std::vector<std::uint8_t> libpng_pixels(const std::vector<std::uint8_t> & png, std::uint32_t format) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        ADD_FAILURE() << image.message;
        return {};
    }
    image.format = format;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << image.message;
        return {};
    }
    return pixels;
}

// libpng's own file for the same pixels: zlib level 6 and its adaptive row filters, as a photo's save had them.
std::size_t libpng_size(const app::worker::pixel_view & view, std::uint32_t format) {
    png_image image{};
    image.version         = PNG_IMAGE_VERSION;
    image.width           = view.width;
    image.height          = view.height;
    image.format          = format;
    png_alloc_size_t size = 0;
    EXPECT_NE(png_image_write_get_memory_size(image, size, 0, view.bytes.data(), 0, nullptr), 0) << image.message;
    return size;
}

// Pictures big enough to be cut into several pieces, one whose single row is larger than a piece, and a tiny one;
// the file's size stays what libpng's own encoder makes of the same pixels.
TEST(ImageEncode, PngOfLargePicturesDecodesToTheSamePixelsAtLibpngsSize) {
    struct picture {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t channels;
        std::uint32_t format;
        picture_kind  kind;
    };
    const picture pictures[] = {{1500, 900, 4, PNG_FORMAT_RGBA, picture_kind::photo},
                                {1500, 900, 3, PNG_FORMAT_RGB, picture_kind::photo},
                                {1500, 900, 3, PNG_FORMAT_RGB, picture_kind::pattern},
                                {700, 1700, 1, PNG_FORMAT_GRAY, picture_kind::photo},
                                {400000, 4, 3, PNG_FORMAT_RGB, picture_kind::photo},
                                {1, 1, 4, PNG_FORMAT_RGBA, picture_kind::photo}};
    for (const picture & p : pictures) {
        SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height) + "x" + std::to_string(p.channels) +
                     (p.kind == picture_kind::photo ? " photo" : " pattern"));
        const auto                    bytes = test_picture(p.width, p.height, p.channels, p.kind);
        const app::worker::pixel_view view{bytes, p.width, p.height, p.channels};
        const auto                    png = app::worker::encode_png(view);
        ASSERT_TRUE(png.has_value()) << png.error();
        EXPECT_EQ(libpng_pixels(*png, p.format), bytes);
        // Pieces cost a few bytes each; a tiny file's size is mostly chunks libpng adds.
        if (bytes.size() >= 1'000'000) {
            const double size = static_cast<double>(png->size());
            EXPECT_NEAR(size / static_cast<double>(libpng_size(view, p.format)), 1.0, 0.01);
        }
    }
}

// The pieces do not depend on how many threads compress them: on one processor the file is byte for byte the same.
TEST(ImageEncode, PngOnOneProcessorIsTheSameFile) {
    const auto                    bytes = test_picture(1200, 1000, 4, picture_kind::photo);
    const app::worker::pixel_view view{bytes, 1200, 1000, 4};
    const auto                    spread = app::worker::encode_png(view);
    ASSERT_TRUE(spread.has_value()) << spread.error();

    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    const auto alone = app::worker::encode_png(view);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(allowed), &allowed), 0);
    ASSERT_TRUE(alone.has_value()) << alone.error();
    EXPECT_EQ(libpng_pixels(*alone, PNG_FORMAT_RGBA), bytes);
    EXPECT_TRUE(*alone == *spread);
}

// The pixels stb_image decodes from a JPEG, as RGB; empty when it refuses the file.
std::vector<std::uint8_t> stb_pixels(const std::vector<std::uint8_t> & jpeg) {
    int        w = 0, h = 0, n = 0;
    const auto pixels =
        std::unique_ptr<stbi_uc, decltype(&stbi_image_free)>(stbi_load_from_memory(jpeg.data(),
                                                                                   static_cast<int>(jpeg.size()), &w,
                                                                                   &h, &n, 3),
                                                             &stbi_image_free);
    if (!pixels) {
        return {};
    }
    return {pixels.get(), pixels.get() + std::size_t(w) * h * 3};
}

// A large JPEG is coded in bands on several processors, joined by restart markers: it decodes to exactly the
// pixels of the file coded in one pass, whatever the rows left in the last band or the width's limit on a band.
TEST(ImageEncode, JpegInBandsDecodesAsTheOnePassFile) {
    const test_support::every_processor widened;
    if (support::n_parallel_threads() < 2) {
        GTEST_SKIP() << "one processor only: a JPEG is coded in one pass, without bands";
    }
    struct row {
        std::uint32_t width, height, channels;
    };
    const row rows[] = {{1200, 1000, 3}, {1201, 997, 4}, {2000, 600, 1}, {9000, 121, 3}, {30000, 600, 1}};
    for (const row & r : rows) {
        const auto                    bytes = test_picture(r.width, r.height, r.channels, picture_kind::photo);
        const app::worker::pixel_view view{bytes, r.width, r.height, r.channels};
        const auto                    banded = app::worker::encode_jpeg(view, 75);
        ASSERT_TRUE(banded.has_value()) << banded.error();
        std::vector<std::uint8_t> one_pass;
        {
            const test_support::one_processor pinned;
            ASSERT_TRUE(pinned.is_pinned());
            one_pass = app::worker::encode_jpeg(view, 75).value();
        }
        const auto want = app::worker::decode_image(one_pass, app::worker::image_format::jpeg);
        const auto got  = app::worker::decode_image(*banded, app::worker::image_format::jpeg);
        ASSERT_TRUE(want.has_value()) << want.error();
        ASSERT_TRUE(got.has_value()) << r.width << "x" << r.height << ": " << got.error();
        EXPECT_EQ(got->width, r.width);
        EXPECT_EQ(got->height, r.height);
        EXPECT_TRUE(got->bytes == want->bytes) << r.width << "x" << r.height << "x" << r.channels;
        EXPECT_NE(*banded, one_pass) << "the picture was not coded in bands: " << r.width << "x" << r.height;
        // A decoder written apart from libjpeg reads the restart markers the same way.
        const auto stb = stb_pixels(*banded);
        EXPECT_EQ(stb.size(), std::size_t{r.width} * r.height * 3);
        EXPECT_TRUE(stb == stb_pixels(one_pass)) << r.width << "x" << r.height << "x" << r.channels;
    }
}

// A side longer than 65500 pixels is refused in libjpeg's words on any number of processors: the bands write the
// height into the frame header themselves, whose 16 bits would otherwise keep only its low part. The longest sides
// allowed decode at their full size, coded in bands where there are several processors.
TEST(ImageEncode, JpegRefusesASideOver65500PixelsInBandsAsInOnePass) {
    struct row {
        std::uint32_t width, height;
        bool          allowed;
    };
    const row rows[] = {{24, 65500, true},  {24, 65501, false}, {24, 65535, false}, {24, 65536, false},
                        {16, 70000, false}, {65500, 24, true},  {65501, 24, false}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        const auto                    bytes = test_picture(r.width, r.height, 3, picture_kind::photo);
        const app::worker::pixel_view view{bytes, r.width, r.height, 3};
        const auto                    spread = app::worker::encode_jpeg(view, 75);
        std::expected<std::vector<std::uint8_t>, std::string> alone;
        {
            const test_support::one_processor pinned;
            ASSERT_TRUE(pinned.is_pinned());
            alone = app::worker::encode_jpeg(view, 75);
        }
        if (!r.allowed) {
            ASSERT_FALSE(spread.has_value());
            EXPECT_EQ(spread.error(), "Maximum supported image dimension is 65500 pixels");
            ASSERT_FALSE(alone.has_value());
            EXPECT_EQ(alone.error(), spread.error());
            continue;
        }
        ASSERT_TRUE(spread.has_value()) << spread.error();
        ASSERT_TRUE(alone.has_value()) << alone.error();
        if (support::n_parallel_threads() > 1) {
            EXPECT_NE(*spread, *alone) << "not coded in bands";
        }
        const auto decoded = app::worker::decode_image(*spread, app::worker::image_format::jpeg);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->width, r.width);
        EXPECT_EQ(decoded->height, r.height);
        EXPECT_TRUE(decoded->bytes == app::worker::decode_image(*alone, app::worker::image_format::jpeg).value().bytes);
    }
}

// The JPEG we write: baseline (SOF0), every component sampled 1x1, and the luminance table of quality 75.
TEST(ImageEncode, JpegIsBaselineQuality75WithoutSubsampling) {
    const auto rgb      = app::worker::read_image_file(fixtures / "rgb.png").value();
    const auto jpeg     = app::worker::encode_jpeg(app::worker::pixel_view_of(rgb), 75).value();
    bool       saw_sof0 = false;
    bool       saw_dqt  = false;
    for (std::size_t i = 2; i + 4 < jpeg.size();) {
        ASSERT_EQ(jpeg[i], 0xFF);
        const std::uint8_t marker = jpeg[i + 1];
        const std::size_t  length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        if (marker == 0xC0) {
            saw_sof0             = true;
            const std::uint8_t n = jpeg[i + 9];
            ASSERT_EQ(n, 3);
            for (std::uint8_t c = 0; c < n; ++c) {
                EXPECT_EQ(jpeg[i + 11 + 3 * c], 0x11);
            }
        }
        if (marker == 0xDB && !saw_dqt) {
            saw_dqt = true;
            // Annex K luminance DC entry 16 at quality 75: (16 * 50 + 50) / 100 = 8.
            EXPECT_EQ(jpeg[i + 5], 8);
        }
        if (marker == 0xDA) {
            break;
        }
        i += 2 + length;
    }
    EXPECT_TRUE(saw_sof0);
    EXPECT_TRUE(saw_dqt);
}

}  // namespace
