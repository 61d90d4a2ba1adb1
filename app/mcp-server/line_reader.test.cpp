// The line reader: lines as sent whatever the reads cut, the bound and the id of a dropped line, and a cost per line
// that does not grow with what else its read brought.
#include "app/mcp-server/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>  // std::min, std::max
#include <fcntl.h>    // F_GETPIPE_SZ, F_SETPIPE_SZ
#include <thread>     // std::thread
#include <time.h>     // clock_gettime
#include <unistd.h>   // pipe, write, close

namespace {

using json = nlohmann::json;

struct line_seen {
    std::string text;
    bool        too_long = false;
    json        id;

    bool operator==(const line_seen &) const = default;
};

void PrintTo(const line_seen & line, std::ostream * out) {
    *out << (line.too_long ? "too long, id " + line.id.dump() : "\"" + line.text.substr(0, 60) + "\"") << " ("
         << line.text.size() << " bytes)";
}

// Every line the reader hands out for `input`, written into a pipe `piece` bytes at a time.
std::vector<line_seen> read_lines(const std::string & input, std::size_t max_bytes, std::size_t piece) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    std::thread            writer([&input, piece, fd = ends[1]] {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            const std::size_t n = std::min(piece, input.size() - at);
            EXPECT_EQ(::write(fd, input.data() + at, n), static_cast<ssize_t>(n));
        }
        ::close(fd);
    });
    std::vector<line_seen> lines;
    mcp::line_reader       reader(ends[0], max_bytes);
    while (auto line = reader.next()) {
        lines.push_back(line_seen{std::move(line->text), line->too_long, std::move(line->id)});
    }
    writer.join();
    ::close(ends[0]);
    return lines;
}

line_seen text(std::string t) {
    return line_seen{std::move(t), false, nullptr};
}
line_seen dropped(json id) {
    return line_seen{"", true, std::move(id)};
}

TEST(LineReader, HandsOutLinesAsSentWhereverTheReadsCutThem) {
    const std::size_t bound = 100;
    const std::string at_bound(bound, 'b');
    const std::string ping      = R"({"jsonrpc":"2.0","method":"ping","params":{"p":")";
    const std::string too_long  = ping + std::string(300, 'x') + R"("},"id":42})";
    const std::string deep_long = R"({"p":)" + std::string(200, '[') + std::string(200, ']') + R"(,"id":"z"})";
    const std::vector<std::pair<std::string, std::vector<line_seen>>> cases = {
        {"", {}},
        {"a\nbc\n", {text("a"), text("bc")}},
        {"\n\n\nlast", {text(""), text(""), text(""), text("last")}},
        {at_bound + "\n" + at_bound + "x\nnext\n", {text(at_bound), dropped(nullptr), text("next")}},
        // CR LF ends a line as LF does, and its CR does not count against the bound; a CR anywhere else is the
        // line's own.
        {at_bound + "\r\n" + at_bound + "x\r\nnext\r\n", {text(at_bound), dropped(nullptr), text("next")}},
        {"a\rb\n\r\r\nlast\r", {text("a\rb"), text("\r"), text("last\r")}},
        {at_bound + "\r", {dropped(nullptr)}},
        {"a\n" + too_long + "\n" + deep_long + "\nb\n", {text("a"), dropped(42), dropped("z"), text("b")}},
        // A too-long line at the end of input, without its line end.
        {"a\n" + too_long, {text("a"), dropped(42)}},
    };
    for (const auto & [input, want] : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, input.size() + 1}) {
            EXPECT_EQ(read_lines(input, bound, piece), want) << input.substr(0, 60) << " in pieces of " << piece;
        }
    }
}

TEST(LineReader, KeepsLongLinesWholeAndDropsThoseOverTheBoundAsTheyArrive) {
    // Lines from 1 MiB on are handed over in the reader's own buffer; the bound lies above them here.
    const std::size_t mib   = std::size_t{1} << 20;
    const std::size_t bound = 3 * mib;
    std::string       long_line(2 * mib + 5, 'l');
    long_line[12345]        = 'm';
    const std::string over  = R"({"id":"far","p":")" + std::string(5 * mib, 'o') + R"("})";
    const std::string input = "a\n" + long_line + "\nb\n" + over + "\n" + std::string(bound, 'c') + "\nd";
    EXPECT_EQ(read_lines(input, bound, 100000),
              (std::vector<line_seen>{text("a"), text(long_line), text("b"), dropped("far"),
                                      text(std::string(bound, 'c')), text("d")}));
}

// CPU seconds the reader spends on `lines` empty lines that reach it `per_read` at a time: each read finds exactly
// that many in the pipe, since the next ones are written only once these have been handed out. Zero when the pipe
// cannot hold `per_read` bytes.
double seconds_for_empty_lines(std::size_t lines, std::size_t per_read) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const auto capacity = static_cast<std::size_t>(std::max(::fcntl(ends[1], F_GETPIPE_SZ), 0));
    if (capacity < per_read && ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(per_read)) < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return 0;
    }
    const std::string chunk(per_read, '\n');
    mcp::line_reader  reader(ends[0], std::size_t{1} << 20);
    timespec          start{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (std::size_t done = 0; done < lines; done += per_read) {
        EXPECT_EQ(::write(ends[1], chunk.data(), per_read), static_cast<ssize_t>(per_read));
        for (std::size_t k = 0; k < per_read; ++k) {
            const auto line = reader.next();
            EXPECT_TRUE(line && line->text.empty() && !line->too_long);
        }
    }
    timespec end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    ::close(ends[0]);
    ::close(ends[1]);
    return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

TEST(LineReader, SpendsTheSameOnALineWhateverElseItsReadBrought) {
    // Moving the buffer forward after each line would cost a read's worth of bytes per line: 64 times as much for
    // the same empty lines in reads of 64 KiB as in reads of 1 KiB. Handing lines out from an offset costs the same
    // in both, apart from the 64 times as many reads of 1 KiB. The measure is the processor time of this thread, the
    // fastest of three runs, so that a busy machine barely moves it.
    const std::size_t lines = std::size_t{4} << 20;
    double            full  = 1e9;
    double            small = 1e9;
    for (int run = 0; run < 3; ++run) {
        full  = std::min(full, seconds_for_empty_lines(lines, std::size_t{64} << 10));
        small = std::min(small, seconds_for_empty_lines(lines, std::size_t{1} << 10));
    }
    if (full == 0 || small == 0) {
        GTEST_SKIP() << "a pipe cannot hold 64 KiB here";
    }
    RecordProperty("reads_of_64_KiB_ms", std::to_string(full * 1000));
    RecordProperty("reads_of_1_KiB_ms", std::to_string(small * 1000));
    EXPECT_LT(full, 5 * small) << "4 Mi empty lines in reads of 64 KiB: " << full << " s; of 1 KiB: " << small << " s";
}

}  // namespace
