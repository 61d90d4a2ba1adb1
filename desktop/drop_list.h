// Reading the file list of a drop: the text/uri-list that the window receives when files are dropped on it.
//
//     auto paths = desktop::parse_uri_list("file:///home/ann/a%20b.png\r\nfile:///tmp/c.jpg\r\n");
//     // {"/home/ann/a b.png", "/tmp/c.jpg"}
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace desktop {

// Every local file path of the list, in order. Lines may end in CRLF or LF; blank lines and "#" comments are
// skipped, and so are URIs that do not name a local file (another scheme, a remote host, a malformed escape, an
// embedded NUL). "file:" URIs with an empty host or "localhost" are local.
[[nodiscard]] std::vector<std::string> parse_uri_list(std::string_view text);

// The JSON payload of the drop event: {"type":"drop","paths":[...],"position":{"x":x,"y":y}}.
[[nodiscard]] std::string drop_payload(const std::vector<std::string> & paths, double x, double y);

}  // namespace desktop
