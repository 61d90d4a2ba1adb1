// Reads the client's messages, one per line, from a descriptor, with a bound on what one line may hold: a client
// that sends hundreds of megabytes without a line end costs the bound and no more.
//
//     mcp::line_reader reader(STDIN_FILENO, mcp::max_line_bytes);
//     while (auto line = reader.next()) { line->too_long ? refuse() : handle(line->text); }
#pragma once

#include <cstddef>   // std::size_t
#include <optional>  // std::optional
#include <string>    // std::string

namespace mcp {

struct input_line {
    std::string text;              // without its line end; empty when too_long
    bool        too_long = false;  // the line held more than the bound; its bytes were read and dropped
};

class line_reader {
public:
    line_reader(int fd, std::size_t max_bytes);

    // The next line: up to the next LF, or the bytes left before the end of input. None at the end of input or
    // when reading fails. A line longer than max_bytes is read to its end and dropped as it arrives.
    [[nodiscard]] std::optional<input_line> next();

private:
    // Appends what one read gives; false at the end of input or on an error.
    bool fill();

    int         fd_;
    std::size_t max_bytes_;
    std::string pending_;           // bytes read and not yet handed out
    std::size_t scanned_  = 0;      // how much of pending_ is known to hold no LF
    bool        dropping_ = false;  // inside a line that is too long: its bytes are thrown away
};

}  // namespace mcp
