// The digest of a file's bytes, read in chunks.
#include "app/mcp-server/file_version.h"

#include "app/worker/image_io.h"

#include <cerrno>   // errno
#include <cstdint>  // std::uint8_t
#include <memory>   // std::make_unique_for_overwrite
#include <span>     // std::span

#include <fcntl.h>     // open
#include <sys/stat.h>  // stat, fstat, S_ISREG
#include <unistd.h>    // read, close

namespace mcp {

namespace {

constexpr std::size_t chunk_size = std::size_t{1} << 20;

struct fd_closer {
    int fd;
    ~fd_closer() { ::close(fd); }
};

// Reads until `bytes` is full or the file ends; answers how many bytes came, or none on a read error.
std::optional<std::size_t> fill(int fd, std::span<std::uint8_t> bytes) {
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

std::optional<app::worker::content_digest> content_digest_of(const std::filesystem::path & path) {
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
    const auto                    chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    app::worker::content_digester digester;
    std::size_t                   total = 0;
    for (;;) {
        const std::optional<std::size_t> got = fill(fd, {chunk.get(), chunk_size});
        if (!got) {
            return std::nullopt;
        }
        total += *got;
        if (total > static_cast<std::size_t>(app::worker::max_file_bytes)) {  // it grew while it was read
            return std::nullopt;
        }
        digester.add({chunk.get(), *got});
        if (*got < chunk_size) {
            return digester.finish();
        }
    }
}

}  // namespace mcp
