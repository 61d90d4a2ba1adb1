// The asset scheme's gate: decode, canonicalise, require the scope folder as a strict prefix, open safely.
#include "desktop/asset_scope.h"

#include "support/path_text.h"

#include <climits>     // PATH_MAX
#include <cstdlib>     // realpath, free
#include <fcntl.h>     // open, O_*
#include <sys/stat.h>  // fstat
#include <unistd.h>    // close, readlink

namespace desktop {

namespace {

// Gives 0 to 15, or -1 for any other character, so a caller can test for a bad digit by sign. For
// example 'c' gives 99 - 97 + 10 = 12.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// realpath needs each component to exist, so a missing file fails here, and every cause of failure
// gets the same text.
std::expected<std::string, std::string> canonical(const std::string & path) {
    char * real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return std::unexpected(std::string("not found"));
    }
    std::string out(real);
    std::free(real);
    return out;
}

// True when `path` lies strictly below `dir` (both canonical): the folder itself is not in scope.
bool is_strictly_under(const std::string & path, const std::string & dir) {
    // The root already ends in the separator: the general test below would look for '/' at index 1
    // and refuse "/a".
    if (dir == "/") {
        return path.size() > 1;
    }
    // The separator check stops siblings that share the prefix: with dir "/c/view" (7 characters),
    // "/c/view/a" has '/' at index 7 and passes, while "/c/viewer/a" has 'e' there and is refused.
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

std::expected<std::string, std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0 (2 >= 2), "%41"
        // has size 3 and goes on.
        if (i + 2 >= text.size()) {
            return std::unexpected(std::string("malformed escape"));
        }
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::unexpected(std::string("malformed escape"));
        }
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits; the loop's own increment passes the '%'. Output is not
        // scanned again, so "%252F" ends as the text "%2F", not as a slash.
        i += 2;
    }
    return out;
}

std::expected<std::filesystem::path, std::string> resolve_scoped_path(std::string_view              encoded,
                                                                      const std::filesystem::path & scope_dir) {
    auto decoded = percent_decode(encoded);
    if (!decoded) {
        return std::unexpected(decoded.error());
    }
    // Only the outcome is used: the converted path is dropped and the decoded text goes on to the
    // checks below.
    if (auto path = support::path_from_text(*decoded, "the asset path"); !path) {
        return std::unexpected(std::move(path.error()));
    }
    // realpath would resolve a relative path against the process's working directory, so it is
    // refused first.
    if (decoded->empty() || (*decoded)[0] != '/') {
        return std::unexpected(std::string("not an absolute path"));
    }
    // The scope is resolved as well, because the comparison below is on text: a scope folder
    // reached through a link would otherwise match none of the resolved paths.
    auto scope = canonical(scope_dir.string());
    if (!scope) {
        return std::unexpected(std::string("no scope folder"));
    }
    auto real = canonical(*decoded);
    if (!real) {
        return std::unexpected(real.error());
    }
    if (!is_strictly_under(*real, *scope)) {
        return std::unexpected(std::string("outside the asset scope"));
    }
    return std::filesystem::path(*real);
}

std::expected<scoped_file, std::string> open_scoped_file(std::string_view              encoded,
                                                         const std::filesystem::path & scope_dir) {
    auto path = resolve_scoped_path(encoded, scope_dir);
    if (!path) {
        return std::unexpected(path.error());
    }
    // O_NOFOLLOW covers only the last component, which is why the descriptor is checked again
    // below; O_CLOEXEC keeps the descriptor out of programs the process starts.
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(std::string("not found"));
    }
    // Re-check what was actually opened: a component may have been swapped for a link since the check.
    struct stat       st{};
    char              link[PATH_MAX];
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating NUL, so the text's length is taken from n.
    const ssize_t     n       = ::readlink(fd_path.c_str(), link, sizeof link - 1);
    auto              scope   = canonical(scope_dir.string());
    // The order matters: n and scope are tested before the string is built from them, since a
    // negative n would turn into a huge length.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || n <= 0 || !scope ||
        !is_strictly_under(std::string(link, static_cast<std::size_t>(n)), *scope)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file in scope"));
    }
    // Blocking reads from here on (O_NONBLOCK only kept a FIFO from hanging the open).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Ownership of fd passes to the caller here. The size comes from the open descriptor, so it
    // describes the file that will be read even if the path is replaced meanwhile.
    return scoped_file{fd, static_cast<std::uint64_t>(st.st_size), std::move(*path)};
}

}  // namespace desktop
