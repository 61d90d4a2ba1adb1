#include "app/mcp-server/line_reader.h"

#include <unistd.h>  // read

#include <cerrno>  // errno, EINTR
#include <new>     // std::bad_alloc

namespace mcp {

namespace {

constexpr std::size_t read_size = std::size_t{64} << 10;
// From this length on, a line is handed over in the buffer it was read into instead of being copied out of it.
constexpr std::size_t hand_over_size = std::size_t{1} << 20;

}  // namespace

line_reader::line_reader(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {
    // Room for the longest line, the CR of its line end and one read, so that the buffer never moves: memory the
    // system hands out only as the bytes arrive, and never twice the bound while a copy is made.
    pending_.reserve(max_bytes_ + 1 + read_size);
}

bool line_reader::fill() {
    // The lines handed out leave the buffer here, once per read: moving the rest forward after each line would
    // cost a read's worth of bytes per line, which a client sending empty lines turns into seconds.
    if (start_ > 0) {
        pending_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    const std::size_t old_size = pending_.size();
    pending_.resize(old_size + read_size);
    for (;;) {
        const ssize_t n = ::read(fd_, pending_.data() + old_size, read_size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        pending_.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
        return n > 0;
    }
}

// Without memory for the id's bytes or its value, the scanner's id is null: the line is answered under null.
void line_reader::start_dropping() {
    dropping_   = true;
    dropped_id_ = request_id_scanner();
    try {
        dropped_id_.feed(std::string_view(pending_).substr(start_));
    } catch (const std::bad_alloc &) {
        dropped_id_ = request_id_scanner();
        dropped_id_.feed("-");  // not an object: reads as no id, whatever follows
    }
    // The buffer is given back to the system and a fresh one reserved; without memory for it, reads grow it.
    std::string().swap(pending_);
    start_   = 0;
    scanned_ = 0;
    try {
        pending_.reserve(max_bytes_ + 1 + read_size);
    } catch (const std::bad_alloc &) {
    }
}

input_line line_reader::dropped_line(std::size_t end) {
    input_line line;
    line.too_long = true;
    dropping_     = false;
    try {
        dropped_id_.feed(std::string_view(pending_).substr(start_, end - start_));
        line.id = dropped_id_.id();
    } catch (const std::bad_alloc &) {
    }
    return line;
}

input_line line_reader::unhanded_line(std::size_t end) const noexcept {
    input_line line;
    line.out_of_memory = true;
    try {
        request_id_scanner id;
        id.feed(std::string_view(pending_).substr(start_, end - start_));
        line.id = id.id();
    } catch (const std::bad_alloc &) {
    }
    return line;
}

std::optional<input_line> line_reader::next() {
    for (;;) {
        const std::size_t line_feed = pending_.find('\n', scanned_);
        if (line_feed != std::string::npos) {
            // A line ends in LF or CR LF; neither counts against the bound. (Inside a line being dropped the CR may
            // have gone with an earlier read: what is left of the line is dropped all the same.)
            const bool        cr  = line_feed > start_ && pending_[line_feed - 1] == '\r';
            const std::size_t end = cr ? line_feed - 1 : line_feed;
            if (!dropping_ && end - start_ > max_bytes_) {
                // The line went past the bound within the last read.
                dropping_   = true;
                dropped_id_ = request_id_scanner();
            }
            input_line line;
            try {
                if (dropping_) {
                    line = dropped_line(end);
                } else if (end - start_ < hand_over_size) {
                    line.text.assign(pending_, start_, end - start_);
                } else {
                    // A long line takes the buffer itself rather than a copy: what follows it (less than one read)
                    // moves to a fresh one, and the long line's memory goes back to the system once it has been
                    // handled. The fresh buffer is taken first, so that nothing has moved when it cannot be.
                    std::string fresh;
                    fresh.reserve(max_bytes_ + 1 + read_size);
                    fresh.append(pending_, line_feed + 1);
                    line.text = std::move(pending_);
                    line.text.resize(end);
                    line.text.erase(0, start_);
                    pending_ = std::move(fresh);
                    start_   = 0;
                    scanned_ = 0;
                    return line;
                }
            } catch (const std::bad_alloc &) {
                line = unhanded_line(end);
            }
            start_   = line_feed + 1;
            scanned_ = start_;
            return line;
        }
        scanned_ = pending_.size();
        if (dropping_) {
            // All of it belongs to the line being dropped.
            dropped_id_.feed(std::string_view(pending_).substr(start_));
            pending_.clear();
            start_   = 0;
            scanned_ = 0;
        } else if (pending_.size() - start_ > max_bytes_ + 1) {
            // Whatever follows belongs to a line already too long, even if its last byte is the CR of a CR LF:
            // only its id and the next LF matter.
            start_dropping();
        }
        if (!fill()) {
            if (pending_.empty() && !dropping_) {
                return std::nullopt;
            }
            if (!dropping_ && pending_.size() - start_ > max_bytes_) {
                // Without a LF a last CR is no line end but the line's own byte, one past the bound.
                dropping_   = true;
                dropped_id_ = request_id_scanner();
            }
            input_line last;
            if (dropping_) {
                last = dropped_line(pending_.size());
            } else {
                last.text = std::move(pending_);  // fill has moved the line to the front: start_ is 0
            }
            pending_.clear();
            start_   = 0;
            scanned_ = 0;
            return last;
        }
    }
}

}  // namespace mcp
