// This process's preview folder: the state shared by the worker's host, which begins each write, and the ends of
// the process, which remove what was written.
#include "app/mcp-server/previews.h"

#include <unistd.h>  // getpid

#include <chrono>              // std::chrono::steady_clock
#include <condition_variable>  // std::condition_variable
#include <mutex>               // std::mutex
#include <optional>            // std::optional
#include <system_error>        // std::error_code

namespace mcp::previews {

namespace {

// How long an end waits for a preview being written to show up. Writing one takes a scaled copy and a JPEG of the
// photo: well under a second, unless the machine is very busy.
constexpr auto longest_wait = std::chrono::seconds(3);

struct preview_state {
    std::mutex                           mutex;
    std::condition_variable              answered;
    std::optional<std::filesystem::path> folder;  // known once the worker has asked for it
    bool                                 writing = false;
    bool                                 ending  = false;
};

preview_state & state() {
    static preview_state shared;
    return shared;
}

// Removes every file in `folder`; answers whether there was any.
bool remove_files_in(const std::filesystem::path & folder) {
    std::error_code ec;
    bool            any = false;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        any = std::filesystem::remove(it->path(), ignored) || any;
    }
    return any;
}

}  // namespace

std::expected<std::filesystem::path, std::string> begin_write(const std::filesystem::path & base) {
    preview_state &       s = state();
    const std::lock_guard lock(s.mutex);
    if (s.ending) {
        return std::unexpected(std::string("the server is ending"));
    }
    s.folder  = base / std::to_string(::getpid());
    s.writing = true;
    return *s.folder;
}

void worker_answered() {
    preview_state & s = state();
    {
        const std::lock_guard lock(s.mutex);
        s.writing = false;
    }
    s.answered.notify_all();
}

void remove_all() {
    preview_state &  s = state();
    std::unique_lock lock(s.mutex);
    s.ending = true;
    if (!s.folder) {
        return;
    }
    const std::filesystem::path folder = *s.folder;
    // The worker writes into "view" below the folder it was given.
    const std::filesystem::path view     = folder / "view";
    const auto                  deadline = std::chrono::steady_clock::now() + longest_wait;
    for (;;) {
        const bool writing = s.writing;
        lock.unlock();
        const bool removed = remove_files_in(view);
        lock.lock();
        // One preview at most is written at a time, and the server has removed every earlier one before the worker
        // begins the next: a file seen while one is being written is that one.
        if (!writing || removed) {
            break;
        }
        // Wakes to look for the file, which shows up before the worker's next event.
        s.answered.wait_for(lock, std::chrono::milliseconds(5));
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    lock.unlock();
    std::error_code ignored;
    std::filesystem::remove(view, ignored);
    std::filesystem::remove(folder, ignored);
}

}  // namespace mcp::previews
