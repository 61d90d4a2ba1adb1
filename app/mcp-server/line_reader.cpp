#include "app/mcp-server/line_reader.h"

#include <cerrno>    // errno, EINTR
#include <unistd.h>  // read

namespace mcp {

namespace {

constexpr std::size_t read_size = std::size_t{64} << 10;
// From this length on, a line is handed over in the buffer it was read into instead of being copied out of it.
constexpr std::size_t hand_over_size = std::size_t{1} << 20;

}  // namespace

line_reader::line_reader(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {
    // Room for the longest line and one read, so that the buffer never moves: memory the system hands out only as
    // the bytes arrive, and never twice the bound while a copy is made.
    pending_.reserve(max_bytes_ + read_size);
}

bool line_reader::fill() {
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

std::optional<input_line> line_reader::next() {
    for (;;) {
        const std::size_t end = pending_.find('\n', scanned_);
        if (end != std::string::npos) {
            input_line line;
            line.too_long = dropping_ || end > max_bytes_;
            if (line.too_long) {
                pending_.erase(0, end + 1);
            } else if (end < hand_over_size) {
                line.text.assign(pending_, 0, end);
                pending_.erase(0, end + 1);
            } else {
                // A long line takes the buffer itself rather than a copy: what follows it (less than one read) moves
                // to a fresh one, and the long line's memory goes back to the system once it has been handled.
                std::string rest(pending_, end + 1);
                line.text = std::move(pending_);
                line.text.resize(end);
                pending_ = std::string();
                pending_.reserve(max_bytes_ + read_size);
                pending_.append(rest);
            }
            scanned_  = 0;
            dropping_ = false;
            return line;
        }
        scanned_ = pending_.size();
        if (dropping_) {
            pending_.clear();  // all of it belongs to the line being dropped
            scanned_ = 0;
        } else if (pending_.size() > max_bytes_) {
            // Whatever follows belongs to a line already too long: only the next LF matters.
            // The buffer is given back to the system and a fresh one reserved.
            dropping_ = true;
            std::string().swap(pending_);
            pending_.reserve(max_bytes_ + read_size);
            scanned_ = 0;
        }
        if (!fill()) {
            if (pending_.empty() && !dropping_) {
                return std::nullopt;
            }
            input_line last;
            last.too_long = dropping_;
            if (!dropping_) {
                last.text = std::move(pending_);
            }
            pending_.clear();
            scanned_  = 0;
            dropping_ = false;
            return last;
        }
    }
}

}  // namespace mcp
