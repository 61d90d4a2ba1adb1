// The asset scheme's gate: which files asset://localhost/<encodeURIComponent(path)> may serve.
//
// Only regular files strictly below the scope folder (the cache folder's view/) are served. The path is
// percent-decoded once; NUL bytes and relative paths are refused; the path is canonicalised (symbolic links and
// ".." resolved) and must then lie under the canonical scope folder. The file is opened without following a final
// link and checked again through its descriptor, so a link swapped in after the check does not widen the scope.
//
//     auto f = desktop::open_scoped_file(tail, *cache_dir() / "view");
//     if (!f) answer_404();  else serve(f->fd, f->size, f->path);
#pragma once

#include <cstdint>      // std::uint64_t
#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace desktop {

// Decodes %XX escapes once. Fails on a '%' not followed by two hex digits.
[[nodiscard]] std::expected<std::string, std::string> percent_decode(std::string_view text);

// The canonical path of the file that an encoded request path names, when it is in scope.
// encoded: the request path after "asset://localhost/", without query or fragment.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_scoped_path(
    std::string_view encoded, const std::filesystem::path & scope_dir);

struct scoped_file {
    int                   fd   = -1;  // owned by the caller: close it (or hand it to a stream that does)
    std::uint64_t         size = 0;
    std::filesystem::path path;  // canonical
};

// resolve_scoped_path, then open read-only and confirm through the descriptor that it is still a regular file in
// scope. Fails with a short text; the host answers every failure the same way (not found).
[[nodiscard]] std::expected<scoped_file, std::string> open_scoped_file(std::string_view              encoded,
                                                                       const std::filesystem::path & scope_dir);

}  // namespace desktop
