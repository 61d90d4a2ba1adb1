// Reads the client's messages, one per line, from a descriptor, with a bound on what one line may hold: a client
// that sends hundreds of megabytes without a line end costs the bound and no more.
//
//     mcp::line_reader reader(STDIN_FILENO, mcp::max_line_bytes);
//     while (auto line = reader.next()) { line->too_long ? refuse(line->id) : handle(line->text); }
//
// Running out of memory never leaves half a line behind: a line that cannot be handed over is read to its end and
// handed over as one without its text (out_of_memory), for the caller to answer under its id.
#pragma once

#include "app/mcp-server/request_id.h"

#include <nlohmann/json.hpp>

#include <cstddef>   // std::size_t
#include <optional>  // std::optional
#include <string>    // std::string

namespace mcp {

struct input_line {
    std::string    text;                   // without its line end; empty when too_long or out_of_memory
    bool           too_long      = false;  // the line held more than the bound; its bytes were read and dropped
    bool           out_of_memory = false;  // there was no memory to hand the line over; it was dropped
    nlohmann::json id;  // when too_long or out_of_memory: the request's id, read from the line (null when none)
};

class line_reader {
public:
    line_reader(int fd, std::size_t max_bytes);

    // The next line: up to the next LF or CR LF (the line end, which the text leaves out and the bound does not
    // count), or the bytes left before the end of input. None at the end of input or when reading fails. A line
    // longer than max_bytes is read to its end and dropped as it arrives. Throws std::bad_alloc only when no byte
    // of a new line could be taken (a call again goes on where this one stopped).
    [[nodiscard]] std::optional<input_line> next();

private:
    // Appends what one read gives; false at the end of input or on an error.
    bool fill();
    // Starts dropping the line that begins at start_: what has arrived of it is scanned for its id and let go.
    void start_dropping();
    // The too-long line that ends at `end` (an index into pending_, or its size at the end of input).
    input_line dropped_line(std::size_t end);
    // The line from start_ to `end` that there was no memory to hand over, with the id read from its bytes.
    input_line unhanded_line(std::size_t end) const noexcept;

    int                fd_;
    std::size_t        max_bytes_;
    std::string        pending_;           // bytes read; those before start_ have been handed out
    std::size_t        start_    = 0;      // where the next line begins in pending_
    std::size_t        scanned_  = 0;      // pending_ holds no LF from start_ up to here
    bool               dropping_ = false;  // inside a line that is too long: its bytes are scanned and thrown away
    request_id_scanner dropped_id_;        // the id of the line being dropped
};

}  // namespace mcp
