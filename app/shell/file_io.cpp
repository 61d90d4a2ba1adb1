#include "app/shell/file_io.h"

#include "app/shell/os_error.h"

#include <atomic>     // std::atomic
#include <cerrno>     // errno
#include <optional>   // std::optional
#include <string>     // std::to_string
#include <cstdio>     // std::rename
#include <fcntl.h>    // open
#include <sys/stat.h> // fstat, fchmod
#include <unistd.h>   // read, write, close, access, fsync

namespace app {

namespace {
// Closes a file descriptor on every way out.
struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};
}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    fd_guard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;  // reading a folder lands here with EISDIR
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(os_error_message(ec));
    }
    return {};
}

static std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(os_error_message(errno));
        }
        if (n == 0) {
            return std::unexpected(os_error_message(EIO));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

std::expected<void, std::string> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
    fd_guard file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        return std::unexpected(os_error_message(errno));
    }
    return write_all(file.fd, bytes);
}

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    // Replacing must leave what a plain write in place would leave: a link keeps pointing at the file it names,
    // and an existing file keeps its permissions and its refusal to be written.
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        target = std::filesystem::weakly_canonical(target, ec);
        if (ec) {
            return std::unexpected(os_error_message(ec));
        }
    }
    std::optional<mode_t> kept_mode;
    struct stat old_stat {};
    if (::stat(target.c_str(), &old_stat) == 0) {
        if (S_ISDIR(old_stat.st_mode)) {
            return std::unexpected(os_error_message(EISDIR));
        }
        // A rename needs only the folder's permission; keep the file's own refusal.
        if (::access(target.c_str(), W_OK) != 0) {
            return std::unexpected(os_error_message(errno));
        }
        kept_mode = old_stat.st_mode & 07777;
    }
    const auto folder = target.parent_path();
    // A hidden name in the target's own folder, so the rename stays on one file system.
    const auto temp = (folder.empty() ? std::filesystem::path(".") : folder) /
                      ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)));
    // Mode 0666 less the umask: a new file gets the permissions a plain create would give it.
    fd_guard file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        return std::unexpected(os_error_message(errno));
    }
    const auto fail = [&](int errnum) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(os_error_message(errnum));
    };
    if (auto written = write_all(file.fd, bytes); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (kept_mode && ::fchmod(file.fd, *kept_mode) != 0) {
        return fail(errno);
    }
    if (::fsync(file.fd) != 0) {
        return fail(errno);
    }
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) {
        return fail(errno);
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        return fail(errno);
    }
    return {};
}

}  // namespace app
