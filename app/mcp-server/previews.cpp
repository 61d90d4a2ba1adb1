// This process's preview folder: the state shared by the worker's host, which begins each write, and the ends of
// the process, which remove what was written; and the clearing of folders that ended servers left behind.
#include "app/mcp-server/previews.h"

#include "support/file_io_detail.h"

#include <fcntl.h>     // open, O_*
#include <signal.h>    // kill
#include <sys/file.h>  // flock
#include <sys/stat.h>  // fstat, lstat, mkdir
#include <unistd.h>    // getpid, close

#include <cerrno>              // errno
#include <chrono>              // std::chrono::steady_clock
#include <condition_variable>  // std::condition_variable
#include <mutex>               // std::mutex
#include <optional>            // std::optional
#include <system_error>        // std::error_code
#include <vector>              // std::vector

namespace mcp::previews {

namespace {

// How long an end waits for a preview being written to show up. Writing one takes a scaled copy and a JPEG of the
// photo: well under a second, unless the machine is very busy.
constexpr auto longest_wait = std::chrono::seconds(3);

// The file in each server's folder that the server holds an exclusive flock on for as long as it runs.
constexpr const char * lock_name = "lock";
// Folders of ended servers are moved aside under this prefix before they are removed, so that a server starting
// with the same process id meanwhile makes a fresh folder instead of losing files to the removal.
constexpr const char * removing_prefix = ".removing-";

struct preview_state {
    std::mutex                           mutex;
    std::condition_variable              answered;
    std::optional<std::filesystem::path> folder;  // known once the worker has asked for it
    bool                                 writing  = false;
    bool                                 claiming = false;  // the folder is being made, not yet in `folder`
    bool                                 ending   = false;
};

preview_state & state() {
    static preview_state shared;
    return shared;
}

// Closes a descriptor when it leaves scope.
class open_file {
public:
    explicit open_file(int fd) : fd_(fd) {}
    ~open_file() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    open_file(const open_file &)             = delete;
    open_file & operator=(const open_file &) = delete;
    int         get() const { return fd_; }
    // Keeps the descriptor open for the rest of the process (and the lock on it with it).
    void keep() { fd_ = -1; }

private:
    int fd_;
};

open_file open_lock_file(const std::filesystem::path & folder) {
    return open_file(::open((folder / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Whether `file` is still the file at `path`: a folder moved aside, or a lock file removed and made anew, leaves a
// descriptor that locks nothing anyone looks at.
bool still_at(const open_file & file, const std::filesystem::path & path) {
    struct stat opened{};
    struct stat named{};
    return ::fstat(file.get(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// A folder name no other server can hold: the process id, which tells older servers' clearing whose it is, and 16
// random hexadecimal digits, since a process in another pid namespace sharing the cache (containers sharing a home)
// can have the same id.
std::string fresh_folder_name() {
    return std::to_string(::getpid()) + "-" + support::detail::random_suffix();
}

// Makes a new folder under `base` this process's own and answers it: a folder made here (not one found there) whose
// lock file this process has locked, until it ends. The lock is only tried, never waited for: another server
// clearing leftovers can hold it for a moment and move the folder aside, and then another name is made. Without a
// lock (a cache that cannot be written) the previews still go to a fresh name under `base`, where no other server
// writes.
std::filesystem::path claim(const std::filesystem::path & base) {
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    std::filesystem::path folder = base / fresh_folder_name();
    for (int attempt = 0; attempt < 10; ++attempt, folder = base / fresh_folder_name()) {
        if (::mkdir(folder.c_str(), 0700) != 0) {
            continue;
        }
        open_file lock = open_lock_file(folder);
        if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 && still_at(lock, folder / lock_name)) {
            lock.keep();
            return folder;
        }
    }
    return folder;
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The process id a server's folder is named after: `{id}-{16 hexadecimal digits}`, or `{id}` alone from older
// servers. None for any other name.
std::optional<pid_t> process_id_named(const std::string & name) {
    const std::size_t dash = name.find('-');
    const std::string id   = name.substr(0, dash);
    if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    if (dash != std::string::npos &&
        (name.size() != dash + 17 || name.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(id));
}

// Removes `folder` (named after process `pid`) when the server that made it has ended. A running server holds
// its lock file's lock, so a lock that can be taken means the server is gone, whatever process has its id now. A
// folder without a lock file comes from an older server, or from one that has not made its lock yet: it is left
// over only when no process has its id. (A server in another pid namespace that has not made its lock yet loses
// nothing: it finds its folder moved aside or its lock taken, and makes another.)
void remove_if_left_over(const std::filesystem::path & base, const std::filesystem::path & folder, pid_t pid) {
    struct stat info{};
    const bool  has_lock = ::lstat((folder / lock_name).c_str(), &info) == 0;
    if (!has_lock && process_exists(pid)) {
        return;
    }
    const open_file lock = open_lock_file(folder);
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || !still_at(lock, folder / lock_name)) {
        return;
    }
    const std::filesystem::path aside =
        base / (removing_prefix + std::to_string(::getpid()) + "-" + folder.filename().string());
    if (::rename(folder.c_str(), aside.c_str()) != 0) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(aside, ignored);
}

// Clears what servers that ended without removing their folder (SIGKILL, a crash, a power cut) left under `base`:
// their folders, and folders a clearing server had moved aside when it ended itself.
void remove_left_behind(const std::filesystem::path & base, const std::filesystem::path & own) {
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code                               ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    for (const std::filesystem::directory_entry & entry : entries) {
        const std::string name = entry.path().filename().string();
        std::error_code   ignored;
        if (name.starts_with(removing_prefix)) {
            std::filesystem::remove_all(entry.path(), ignored);
        } else if (const auto pid = process_id_named(name); pid && name != own.filename().string() &&
                                                            entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            remove_if_left_over(base, entry.path(), *pid);
        }
    }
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
    preview_state & s = state();
    {
        const std::lock_guard lock(s.mutex);
        if (s.ending) {
            return std::unexpected(std::string("the server is ending"));
        }
        s.writing = true;
        if (s.folder) {
            return *s.folder;
        }
        s.claiming = true;
    }
    // The first preview: the folder is made and locked without the mutex held. An end meanwhile waits for the claim
    // (a few system calls), since the folder exists before it is known here and would outlive the process.
    const std::filesystem::path folder = claim(base);
    bool                        ending = false;
    {
        const std::lock_guard lock(s.mutex);
        s.claiming = false;
        s.folder   = folder;
        ending     = s.ending;
        if (ending) {
            s.writing = false;  // nothing will be written: the end removes the folder without waiting for a preview
        }
    }
    s.answered.notify_all();
    if (ending) {
        return std::unexpected(std::string("the server is ending"));
    }
    // Other servers' leftovers are cleared once the folder is known, so that an end during a long clearing removes
    // this server's folder without waiting for it. Only the worker's thread begins writes, so one claim runs.
    remove_left_behind(base, folder);
    return folder;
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
    s.answered.wait_for(lock, longest_wait, [&s] { return !s.claiming; });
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
    // The lock file goes while it is still held (until the process ends), so that no other server removes the
    // folder meanwhile.
    std::error_code ignored;
    std::filesystem::remove(view, ignored);
    std::filesystem::remove(folder / lock_name, ignored);
    std::filesystem::remove(folder, ignored);
}

}  // namespace mcp::previews
