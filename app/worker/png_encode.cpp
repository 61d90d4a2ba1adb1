// PNG encoding with the compression spread over the processors.
//
// Deflate is what a user waits for when saving a photo as PNG: about a second for 12 megapixels on one core. The
// filtered rows are cut into pieces of about 1 MiB, and each piece is deflated on its own, primed with the 32 KiB
// that precede it as the dictionary, so it finds the matches a single stream would have found there. A piece ends
// on a byte boundary (a sync flush, the last one a finish), so the pieces joined in order are one valid zlib stream;
// its Adler-32 is combined from the pieces'. Each piece becomes one IDAT chunk. A piece costs a few bytes (its
// flush marker and chunk header), and the file is the same whatever the number of threads.
#include "app/worker/image_io.h"

#include "app/worker/icc_profile.h"
#include "support/parallel.h"

#include <algorithm>  // std::min, std::max
#include <atomic>     // std::atomic
#include <cstring>    // std::memcpy
#include <new>        // std::bad_alloc

#include <zlib.h>

namespace app::worker {

namespace {

// A piece of the filtered stream, deflated, and what the chunk and the stream's checksum need from it.
struct deflated_piece {
    std::vector<std::uint8_t> bytes;           // deflate data (the first piece starts with the zlib header)
    std::uint32_t             crc        = 0;  // CRC-32 of "IDAT" and bytes
    std::uint32_t             adler      = 1;  // Adler-32 of the filtered rows it holds
    std::size_t               n_filtered = 0;
};

struct piece_layout {
    std::size_t row_bytes;  // a filtered row: the filter type byte and the pixels
    std::size_t rows_per_piece;
    std::size_t n_pieces;
    std::size_t dictionary_rows;  // rows before a piece whose filtered bytes cover the dictionary
};

// Deflate works on 1 MiB pieces: big enough that the dictionary's and the flush's costs vanish, small enough that
// a 12-megapixel photo makes dozens of them for the processors to share.
constexpr std::size_t piece_target_bytes = std::size_t{1} << 20;
constexpr std::size_t window_bytes       = 32768;
// The PNG limit of a chunk's length.
constexpr std::size_t  max_chunk_bytes  = 0x7FFFFFFF;
constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct deflater {
    z_stream stream{};
    bool     ready = false;
    ~deflater() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
};

}  // namespace

static void put_u32(std::uint8_t * at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// The cost libpng's adaptive filtering minimises: the bytes read as signed, their absolute values summed.
static std::uint64_t signed_magnitude_sum(const std::uint8_t * row, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = row[i];
        sum += v < 128 ? v : 256 - v;
    }
    return sum;
}

static void filter_sub(const std::uint8_t * cur, std::size_t n, std::size_t bpp, std::uint8_t * out) {
    for (std::size_t i = 0; i < bpp; ++i) {
        out[i] = cur[i];
    }
    for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
    }
}

static void filter_up(const std::uint8_t * cur, const std::uint8_t * prev, std::size_t n, std::uint8_t * out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    }
}

static void filter_average(const std::uint8_t * cur, const std::uint8_t * prev, std::size_t n, std::size_t bpp,
                           std::uint8_t * out) {
    for (std::size_t i = 0; i < bpp; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
    }
    for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - ((unsigned{cur[i - bpp]} + prev[i]) >> 1));
    }
}

static void filter_paeth(const std::uint8_t * cur, const std::uint8_t * prev, std::size_t n, std::size_t bpp,
                         std::uint8_t * out) {
    // With no left neighbour the predictor is the byte above.
    for (std::size_t i = 0; i < bpp; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    }
    for (std::size_t i = bpp; i < n; ++i) {
        const int a         = cur[i - bpp];
        const int b         = prev[i];
        const int c         = prev[i - bpp];
        const int pa        = b > c ? b - c : c - b;
        const int pb        = a > c ? a - c : c - a;
        const int pc        = a + b > 2 * c ? a + b - 2 * c : 2 * c - a - b;
        const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        out[i]              = static_cast<std::uint8_t>(cur[i] - predictor);
    }
}

// Filters one row into out[0 .. n]: the type byte, then the filtered bytes. `prev` is the row above (zeros for the
// first row). Adaptive: libpng's rule, the filter with the smallest signed magnitude sum, the earlier of None, Sub,
// Up, Average, Paeth on a tie. `trial` holds 4 * n bytes.
static void filter_row(const std::uint8_t * cur, const std::uint8_t * prev, std::size_t n, std::size_t bpp,
                       bool adaptive, std::uint8_t * trial, std::uint8_t * out) {
    if (!adaptive) {
        out[0] = 0;
        std::memcpy(out + 1, cur, n);
        return;
    }
    filter_sub(cur, n, bpp, trial);
    filter_up(cur, prev, n, trial + n);
    filter_average(cur, prev, n, bpp, trial + 2 * n);
    filter_paeth(cur, prev, n, bpp, trial + 3 * n);
    const std::uint8_t * best      = cur;
    std::uint8_t         best_type = 0;
    std::uint64_t        best_sum  = signed_magnitude_sum(cur, n);
    for (std::uint8_t type = 1; type <= 4; ++type) {
        const std::uint8_t * candidate = trial + (type - 1) * n;
        const std::uint64_t  sum       = signed_magnitude_sum(candidate, n);
        if (sum < best_sum) {
            best_sum  = sum;
            best      = candidate;
            best_type = type;
        }
    }
    out[0] = best_type;
    std::memcpy(out + 1, best, n);
}

// The two bytes that open a zlib stream with a 32 KiB window, FLEVEL as zlib sets it for `level`.
static std::uint16_t zlib_header(int level) {
    const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned       header = 0x78u << 8 | flevel << 6;
    header += 31 - header % 31;
    return static_cast<std::uint16_t>(header);
}

// Runs deflate over `in` until it has taken everything and done `flush`, appending to `out`. False when zlib fails.
static bool deflate_all(z_stream & stream, const std::uint8_t * in, std::size_t n, int flush,
                        std::vector<std::uint8_t> & out) {
    constexpr std::size_t slice = std::size_t{1} << 30;  // zlib's counters are 32 bits
    std::size_t           used  = out.size();
    out.resize(used + deflateBound(&stream, static_cast<uLong>(n)) + 64);
    stream.avail_in = 0;
    for (;;) {
        if (stream.avail_in == 0 && n > 0) {
            const std::size_t take = std::min(n, slice);
            stream.next_in         = const_cast<Bytef *>(in);  // zlib does not write through next_in
            stream.avail_in        = static_cast<uInt>(take);
            in += take;
            n -= take;
        }
        if (used == out.size()) {
            out.resize(out.size() + out.size() / 2 + 64);
        }
        const std::size_t room = std::min(out.size() - used, slice);
        stream.next_out        = out.data() + used;
        stream.avail_out       = static_cast<uInt>(room);
        const int status       = deflate(&stream, n == 0 ? flush : Z_NO_FLUSH);
        used += room - stream.avail_out;
        if (status == Z_STREAM_ERROR) {
            return false;
        }
        const bool all_taken = n == 0 && stream.avail_in == 0;
        if (all_taken && (flush == Z_FINISH ? status == Z_STREAM_END : stream.avail_out != 0)) {
            break;
        }
    }
    out.resize(used);
    return true;
}

static piece_layout layout_of(const pixel_view & pixels) {
    piece_layout layout{};
    layout.row_bytes       = std::size_t{pixels.width} * pixels.channels + 1;
    layout.rows_per_piece  = std::max<std::size_t>(piece_target_bytes / layout.row_bytes, 1);
    layout.n_pieces        = (pixels.height + layout.rows_per_piece - 1) / layout.rows_per_piece;
    layout.dictionary_rows = (window_bytes + layout.row_bytes - 1) / layout.row_bytes;
    return layout;
}

// Filters and deflates pieces [first, last) into into[0 .. last - first): each piece's rows are filtered together
// with the rows before it that make up its dictionary, since a row's filter depends only on it and the row above.
// False when zlib fails.
static bool deflate_pieces(const pixel_view & pixels, const piece_layout & layout, const png_options & options,
                           int level, std::size_t first, std::size_t last, deflated_piece * into) {
    const std::size_t               stride = layout.row_bytes - 1;
    const std::size_t               bpp    = pixels.channels;
    std::vector<std::uint8_t>       filtered((layout.dictionary_rows + layout.rows_per_piece) * layout.row_bytes);
    std::vector<std::uint8_t>       trial(options.adaptive_filter ? 4 * stride : 0);
    const std::vector<std::uint8_t> zero_row(stride, 0);
    deflater                        z;
    const int                       strategy = options.adaptive_filter ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    const int                       started  = deflateInit2(&z.stream, level, Z_DEFLATED, -15, 8, strategy);
    if (started == Z_MEM_ERROR) {
        throw std::bad_alloc();  // zlib's state did not fit: the same failure as a buffer of ours
    }
    if (started != Z_OK) {
        return false;
    }
    z.ready                               = true;
    static constexpr std::uint8_t idat[4] = {'I', 'D', 'A', 'T'};
    for (std::size_t k = first; k < last; ++k) {
        const std::size_t row_begin    = k * layout.rows_per_piece;
        const std::size_t row_end      = std::min<std::size_t>(row_begin + layout.rows_per_piece, pixels.height);
        const std::size_t filter_begin = row_begin - std::min(row_begin, layout.dictionary_rows);
        std::uint8_t *    at           = filtered.data();
        for (std::size_t y = filter_begin; y < row_end; ++y, at += layout.row_bytes) {
            const std::uint8_t * cur  = pixels.bytes.data() + y * stride;
            const std::uint8_t * prev = y == 0 ? zero_row.data() : cur - stride;
            filter_row(cur, prev, stride, bpp, options.adaptive_filter, trial.data(), at);
        }
        const std::uint8_t * body   = filtered.data() + (row_begin - filter_begin) * layout.row_bytes;
        const std::size_t    n_body = (row_end - row_begin) * layout.row_bytes;
        deflated_piece &     piece  = into[k - first];
        piece.bytes.clear();
        if (deflateReset(&z.stream) != Z_OK) {
            return false;
        }
        if (body > filtered.data()) {
            const std::size_t n_dictionary = std::min<std::size_t>(body - filtered.data(), window_bytes);
            if (deflateSetDictionary(&z.stream, body - n_dictionary, static_cast<uInt>(n_dictionary)) != Z_OK) {
                return false;
            }
        }
        if (k == 0) {
            const std::uint16_t header = zlib_header(level);
            piece.bytes.push_back(static_cast<std::uint8_t>(header >> 8));
            piece.bytes.push_back(static_cast<std::uint8_t>(header));
        }
        if (!deflate_all(z.stream, body, n_body, k + 1 == layout.n_pieces ? Z_FINISH : Z_SYNC_FLUSH, piece.bytes)) {
            return false;
        }
        piece.adler      = static_cast<std::uint32_t>(adler32_z(1, body, n_body));
        piece.n_filtered = n_body;
        piece.crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0, idat, 4), piece.bytes.data(), piece.bytes.size()));
    }
    return true;
}

static void append_bytes(std::vector<std::uint8_t> & out, const void * data, std::size_t n) {
    const auto * bytes = static_cast<const std::uint8_t *>(data);
    out.insert(out.end(), bytes, bytes + n);
}

static void append_u32(std::vector<std::uint8_t> & out, std::uint32_t v) {
    std::uint8_t bytes[4];
    put_u32(bytes, v);
    append_bytes(out, bytes, 4);
}

// Appends a whole chunk: length, type, data and CRC.
static void append_chunk(std::vector<std::uint8_t> & out, const char (&type)[5], const std::uint8_t * data,
                         std::size_t n) {
    append_u32(out, static_cast<std::uint32_t>(n));
    const std::size_t typed = out.size();
    append_bytes(out, type, 4);
    append_bytes(out, data, n);
    append_u32(out, static_cast<std::uint32_t>(crc32_z(0, out.data() + typed, n + 4)));
}

// The data of an iCCP chunk: the profile's name, a zero byte, the compression method (0, deflate) and the profile
// as a zlib stream. Empty when zlib fails for a reason other than memory.
static std::vector<std::uint8_t> iccp_chunk_data(std::span<const std::uint8_t> profile) {
    // Any Latin-1 name of 1 to 79 characters will do; readers do not interpret it.
    static constexpr char     name[] = "ICC profile";
    std::vector<std::uint8_t> data(name, name + sizeof(name));  // with its terminating zero
    data.push_back(0);                                          // deflate
    const std::size_t prefix     = data.size();
    uLongf            compressed = compressBound(static_cast<uLong>(profile.size()));
    data.resize(prefix + compressed);
    const int status = compress2(data.data() + prefix, &compressed, profile.data(), static_cast<uLong>(profile.size()),
                                 Z_BEST_COMPRESSION);
    if (status == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (status != Z_OK) {
        return {};
    }
    data.resize(prefix + compressed);
    return data;
}

// encode_png without its answer to running out of memory.
static std::expected<std::vector<std::uint8_t>, std::string> encode_png_or_throw(
    const pixel_view & pixels, const png_options & options, std::span<const std::uint8_t> icc_profile) {
    if (!(pixels.channels == 1 || pixels.channels == 3 || pixels.channels == 4) || pixels.width == 0 ||
        pixels.height == 0 || pixels.bytes.size() != std::size_t{pixels.width} * pixels.height * pixels.channels) {
        return std::unexpected(std::string("pixel buffer does not match the image size"));
    }
    const int          level  = options.compression_level < 0 ? 6 : std::min(options.compression_level, 9);
    const piece_layout layout = layout_of(pixels);
    // The pieces are made a batch at a time and appended to the file as each batch ends, so that besides the file
    // only a batch's pieces are held. The file's room is reserved for the worst case; only what is written is ever
    // touched.
    const std::size_t n_batch = std::min(support::n_parallel_threads() * 4, layout.n_pieces);
    const std::size_t bound   = sizeof(png_signature) + (12 + 13) + 12 + 2 + 4 + layout.n_pieces * (12 + 64) +
                              compressBound(static_cast<uLong>(layout.row_bytes * pixels.height));
    std::vector<std::uint8_t>   out;
    std::vector<deflated_piece> batch;
    std::vector<std::uint8_t>   iccp;
    std::atomic<bool>           failed        = false;
    std::atomic<bool>           out_of_memory = false;
    if (icc_profile_fits(icc_profile, pixels.channels)) {
        iccp = iccp_chunk_data(icc_profile);
        if (iccp.empty()) {
            return std::unexpected(std::string("zlib failed to compress the colour profile"));
        }
    }
    out.reserve(bound + (iccp.empty() ? 0 : 12 + iccp.size()));
    batch.resize(n_batch);
    append_bytes(out, png_signature, sizeof(png_signature));
    std::uint8_t header[13];
    put_u32(header, pixels.width);
    put_u32(header + 4, pixels.height);
    header[8]  = 8;                                                        // bits per sample
    header[9]  = pixels.channels == 1 ? 0 : pixels.channels == 3 ? 2 : 6;  // grey, RGB, RGBA
    header[10] = 0;                                                        // deflate
    header[11] = 0;                                                        // adaptive filtering by row
    header[12] = 0;                                                        // not interlaced
    append_chunk(out, "IHDR", header, sizeof(header));
    if (!iccp.empty()) {
        append_chunk(out, "iCCP", iccp.data(), iccp.size());
    }
    std::uint32_t adler = 1;
    for (std::size_t base = 0; base < layout.n_pieces; base += n_batch) {
        const std::size_t n = std::min(n_batch, layout.n_pieces - base);
        support::parallel_for(n, 1, [&](std::size_t first, std::size_t last) {
            try {
                if (!deflate_pieces(pixels, layout, options, level, base + first, base + last, &batch[first])) {
                    failed = true;
                }
            } catch (const std::bad_alloc &) {
                out_of_memory = true;
            }
        });
        if (out_of_memory) {
            throw std::bad_alloc();
        }
        if (failed) {
            return std::unexpected(std::string("zlib failed to compress the image"));
        }
        for (std::size_t k = 0; k < n; ++k) {
            const deflated_piece & piece = batch[k];
            if (piece.bytes.size() + 4 > max_chunk_bytes) {
                return std::unexpected(std::string("image rows too long for a PNG chunk"));
            }
            adler =
                static_cast<std::uint32_t>(adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.n_filtered)));
            // The last piece's chunk also holds the stream's Adler-32.
            const bool   last = base + k + 1 == layout.n_pieces;
            std::uint8_t trailer[4];
            put_u32(trailer, adler);
            append_u32(out, static_cast<std::uint32_t>(piece.bytes.size() + (last ? 4 : 0)));
            append_bytes(out, "IDAT", 4);
            append_bytes(out, piece.bytes.data(), piece.bytes.size());
            std::uint32_t crc = piece.crc;
            if (last) {
                append_bytes(out, trailer, 4);
                crc = static_cast<std::uint32_t>(crc32_z(crc, trailer, 4));
            }
            append_u32(out, crc);
        }
    }
    append_chunk(out, "IEND", nullptr, 0);
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const pixel_view & pixels, const png_options & options,
                                                                 std::span<const std::uint8_t> icc_profile) {
    // Every error text is made inside, since making one allocates too; "out of memory" fits in the string itself.
    try {
        return encode_png_or_throw(pixels, options, icc_profile);
    } catch (const std::bad_alloc &) {
        return std::unexpected(std::string("out of memory"));
    }
}

}  // namespace app::worker
