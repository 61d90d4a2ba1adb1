// A file's stamp from stat(), and the hash of its bytes: four lanes of 8-byte words, each step a bijection of its
// lane, merged with the length at the end.
#include "app/mcp-server/file_version.h"

#include "app/worker/image_io.h"

#include <array>    // std::array
#include <cerrno>   // errno
#include <cstring>  // std::memcpy
#include <memory>   // std::unique_ptr
#include <span>     // std::span

#include <fcntl.h>     // open
#include <sys/stat.h>  // stat, fstat, S_ISREG
#include <unistd.h>    // read, close

namespace mcp {

namespace {

constexpr std::uint64_t golden = 0x9E3779B97F4A7C15;  // 2^64 divided by the golden ratio, an odd number
constexpr std::uint64_t other  = 0xD6E8FEB86659FD93;  // another odd multiplier with well spread bits

constexpr std::size_t lanes      = 4;
constexpr std::size_t block      = lanes * sizeof(std::uint64_t);
constexpr std::size_t chunk_size = std::size_t{1} << 20;  // a whole number of blocks

// For a given word, a bijection of the lane (an xor, a multiplication by an odd number, an xor-shift), and for a
// given lane an injection of the word: a word that differs always leaves a lane that differs.
constexpr std::uint64_t step(std::uint64_t lane, std::uint64_t word) {
    lane = (lane ^ word) * golden;
    return lane ^ (lane >> 32);
}

class hasher {
public:
    // Whole blocks only, but for the last call.
    void add(std::span<const unsigned char> bytes) {
        const std::size_t whole = bytes.size() - bytes.size() % block;
        mix(bytes.first(whole));
        if (whole < bytes.size()) {  // the end of the file: its last block, filled up with zeros
            std::array<unsigned char, block> last{};
            std::memcpy(last.data(), bytes.data() + whole, bytes.size() - whole);
            mix(last);
        }
        length_ += bytes.size();
    }
    [[nodiscard]] std::uint64_t finish() const {
        std::uint64_t merged = step(other, length_);
        for (const std::uint64_t lane : lanes_) {
            merged = step(merged, lane);
        }
        return merged;
    }

private:
    void mix(std::span<const unsigned char> blocks) {
        for (std::size_t at = 0; at < blocks.size(); at += block) {
            for (std::size_t k = 0; k < lanes; ++k) {
                std::uint64_t word = 0;
                std::memcpy(&word, blocks.data() + at + k * sizeof word, sizeof word);
                lanes_[k] = step(lanes_[k], word);
            }
        }
    }

    std::array<std::uint64_t, lanes> lanes_{0, golden, other, golden ^ other};
    std::uint64_t                    length_ = 0;
};

struct fd_closer {
    int fd;
    ~fd_closer() { ::close(fd); }
};

// Reads until `bytes` is full or the file ends; answers how many bytes came, or none on a read error.
std::optional<std::size_t> fill(int fd, std::span<unsigned char> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

}  // namespace

bool file_stamp::operator==(const file_stamp & other_stamp) const {
    return device == other_stamp.device && inode == other_stamp.inode && size == other_stamp.size &&
           modified.tv_sec == other_stamp.modified.tv_sec && modified.tv_nsec == other_stamp.modified.tv_nsec &&
           changed.tv_sec == other_stamp.changed.tv_sec && changed.tv_nsec == other_stamp.changed.tv_nsec;
}

std::optional<file_stamp> file_stamp_of(const std::filesystem::path & path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return file_stamp{.device   = info.st_dev,
                      .inode    = info.st_ino,
                      .size     = info.st_size,
                      .modified = info.st_mtim,
                      .changed  = info.st_ctim};
}

std::optional<std::uint64_t> content_hash_of(const std::filesystem::path & path) {
    // Non-blocking: opening a named pipe must not wait for a writer (it is refused below).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    const fd_closer closer{fd};
    struct stat     info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > app::worker::max_file_bytes) {
        return std::nullopt;
    }
    const auto  chunk = std::make_unique_for_overwrite<unsigned char[]>(chunk_size);
    hasher      hash;
    std::size_t total = 0;
    for (;;) {
        const std::optional<std::size_t> got = fill(fd, {chunk.get(), chunk_size});
        if (!got) {
            return std::nullopt;
        }
        total += *got;
        if (total > static_cast<std::size_t>(app::worker::max_file_bytes)) {  // it grew while it was read
            return std::nullopt;
        }
        hash.add({chunk.get(), *got});
        if (*got < chunk_size) {
            return hash.finish();
        }
    }
}

}  // namespace mcp
