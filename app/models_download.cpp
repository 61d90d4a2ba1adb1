/*
 * Downloads the catalogue's missing files over HTTP one after another, each into a part file that
 * gets its final name only once its length matches the catalogue. One curl handle serves the whole
 * run, and a transfer struct on the stack of each download carries state between the libcurl
 * callbacks and the code around curl_easy_perform. The first body piece opens the part file, later
 * pieces are appended to it, and a separate tick callback notices cancellation while no data
 * arrives. A failed or cancelled run can leave its part file behind, and the next run asks the
 * server to continue from that length.
 */
#include "app/models_download.h"

#include "app/shell/file_io.h"
#include "app/shell/http_status.h"
#include "app/shell/json_text.h"
#include "app/shell/os_error.h"

#include <cerrno>      // errno
#include <cstdio>      // std::rename
#include <fcntl.h>     // open
#include <optional>    // std::optional
#include <sys/stat.h>  // stat
#include <unistd.h>    // write, close, unlink

#include <curl/curl.h>

namespace app {

namespace {

using clock = std::chrono::steady_clock;

struct curl_deleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using curl_ptr = std::unique_ptr<CURL, curl_deleter>;

struct slist_deleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;

// The state of one file's transfer, shared with libcurl's callbacks.
struct transfer {
    // The three pointers are borrowed from the caller of download_file and must stay valid until
    // the transfer ends.
    CURL* client = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    const model_progress_fn* progress = nullptr;
    std::string name;
    std::filesystem::path part_path;
    std::uint64_t resume_offset = 0;
    std::uint64_t size = 0;
    // Bytes of the other files already in place; progress reports add got to it.
    std::uint64_t bytes_done = 0;
    std::uint64_t total = 0;

    // Owned by the struct, with -1 meaning none, so each early return closes the file through the
    // destructor.
    int fd = -1;
    bool head_received = false;
    bool opened = false;
    bool cancelled = false;
    // Length of the part file so far, including the bytes a resumed transfer started with, so it
    // can be compared directly with size.
    std::uint64_t got = 0;
    clock::time_point last_progress{};
    std::optional<std::string> failure;

    ~transfer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::string status_error_text(long code, const std::string& url) {
    const char* kind = code < 500 ? "client error" : "server error";
    return std::string("HTTP status ") + kind + " (" + http_status_text(code) + ") for url (" + url + ")";
}

// Steps taken once the response head is known: refuse an error status, then open or create the part file.
bool start_body(transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.client, CURLINFO_RESPONSE_CODE, &code);
    // libcurl counts an error status as a successful transfer unless told otherwise, so without
    // this check the error page would be written into the part file.
    if (code >= 400 && code <= 599) {
        char* url = nullptr;
        curl_easy_getinfo(t.client, CURLINFO_EFFECTIVE_URL, &url);
        t.failure = "downloading " + t.name + ": " + status_error_text(code, url ? url : "");
        return false;
    }
    // Only 206 means that the server honoured the range. With 400 of 1000 bytes on disk, a 206
    // appends from got = 400, while a 200 sends the whole file, so the part is truncated and got
    // restarts at 0.
    if (t.resume_offset > 0 && code == 206) {
        // Appending to the part file the range continues; it is not created again when it has vanished.
        t.fd = ::open(t.part_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        t.got = t.resume_offset;
    } else {
        t.fd = ::open(t.part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        t.got = 0;
    }
    if (t.fd < 0) {
        t.failure = os_error_message(errno);
        return false;
    }
    t.opened = true;
    t.last_progress = clock::now();
    return true;
}

// Writes the whole piece, going on after short writes and interrupted calls; returns nullopt on
// success or the error text.
std::optional<std::string> write_piece(int fd, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return os_error_message(errno);
        }
        // Counted as an I/O error, since a write that makes no headway would otherwise loop
        // forever.
        if (n == 0) {
            return os_error_message(EIO);
        }
        done += static_cast<size_t>(n);
    }
    return std::nullopt;
}

// Being noexcept, this ends the program if the progress function throws.
extern "C" size_t on_body_piece(char* data, size_t one, size_t count, void* user) noexcept {
    auto& t = *static_cast<transfer*>(user);
    const size_t length = one * count;
    t.head_received = true;
    if (!t.opened && !start_body(t)) {
        return 0;  // anything but length makes libcurl stop the transfer
    }
    if (t.cancel->load()) {
        t.cancelled = true;
        return 0;
    }
    if (auto failed = write_piece(t.fd, data, length)) {
        t.failure = std::move(*failed);
        return 0;
    }
    t.got += length;
    const auto now = clock::now();
    // last_progress is first set when the file is opened, so a file that finishes within one
    // interval reports nothing of its own.
    if (now - t.last_progress >= model_progress_interval) {
        (*t.progress)(t.bytes_done + t.got, t.total);
        t.last_progress = clock::now();
    }
    return length;
}

extern "C" size_t on_header_line(char* data, size_t one, size_t count, void* user) noexcept {
    auto& t = *static_cast<transfer*>(user);
    // libcurl does not end header lines with a NUL, so the length has to come from the arguments.
    const std::string_view line(data, one * count);
    if (line == "\r\n" || line == "\n") {
        // End of one response head; a redirect or an interim 1xx answer is followed by another one.
        long code = 0;
        curl_easy_getinfo(t.client, CURLINFO_RESPONSE_CODE, &code);
        char* location = nullptr;
        curl_easy_getinfo(t.client, CURLINFO_REDIRECT_URL, &location);
        if (code >= 200 && !(code >= 300 && code < 400 && location)) {
            t.head_received = true;
        }
    }
    return one * count;
}

// Lets a cancellation end a transfer that waits for data, unless the whole file is already written.
extern "C" int on_transfer_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto& t = *static_cast<transfer*>(user);
    if (t.cancel->load() && !(t.opened && t.got >= t.size)) {
        t.cancelled = true;
        return 1;
    }
    return 0;
}

// A missing file counts as length 0, which makes the download start from the first byte.
std::uint64_t file_length(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, std::string> download_file(CURL* client, const std::atomic<bool>& cancel,
                                               const std::filesystem::path& folder, std::string_view origin,
                                               const ModelFile& entry, std::uint64_t bytes_done,
                                               std::uint64_t total, const model_progress_fn& progress) {
    transfer t;
    t.client = client;
    t.cancel = &cancel;
    t.progress = &progress;
    t.name = std::string(entry.file_name);
    t.part_path = model_part_path(folder, entry.file_name);
    t.size = entry.file_size;
    t.bytes_done = bytes_done;
    t.total = total;
    const auto final_path = folder / entry.file_name;

    t.resume_offset = file_length(t.part_path);
    if (t.resume_offset >= entry.file_size) {
        // A part file this long came from a faulty transfer: fetch the file again from its first byte.
        ::unlink(t.part_path.c_str());
        t.resume_offset = 0;
    }

    const std::string url = model_base_url(origin, entry) + "/" + t.name;
    slist_ptr headers;
    if (t.resume_offset > 0) {
        const std::string range = "Range: bytes=" + std::to_string(t.resume_offset) + "-";
        // curl_slist_append copies the text, so range may go out of scope before the request is
        // sent.
        headers.reset(curl_slist_append(nullptr, range.c_str()));
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Clears the options left by the previous file but keeps open connections, so files from the
    // same host can share one.
    curl_easy_reset(client);
    curl_easy_setopt(client, CURLOPT_URL, url.c_str());
    curl_easy_setopt(client, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(client, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(client, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals, which are unsuitable in a program with several threads.
    curl_easy_setopt(client, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(client, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(client, CURLOPT_WRITEFUNCTION, &on_body_piece);
    curl_easy_setopt(client, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(client, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(client, CURLOPT_HEADERDATA, &t);
    // Without this libcurl never calls the tick callback.
    curl_easy_setopt(client, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(client, CURLOPT_XFERINFOFUNCTION, &on_transfer_tick);
    curl_easy_setopt(client, CURLOPT_XFERINFODATA, &t);

    const CURLcode code = curl_easy_perform(client);
    // The handle outlives the header list, which is freed on return, so the handle must not keep
    // pointing to it.
    curl_easy_setopt(client, CURLOPT_HTTPHEADER, nullptr);
    // A callback that stops the transfer also makes curl_easy_perform fail, so the causes recorded
    // by the callbacks are looked at before libcurl's more general code.
    if (t.cancelled) {
        return std::unexpected(std::string("download cancelled"));
    }
    if (t.failure) {
        return std::unexpected(std::move(*t.failure));
    }
    if (code != CURLE_OK) {
        // The buffer starts zeroed, so an empty one means that libcurl left no detail.
        const std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        if (t.head_received) {
            return std::unexpected(t.name + " interrupted: " + cause);
        }
        return std::unexpected("downloading " + t.name + ": " + cause);
    }
    if (!t.opened && !start_body(t)) {
        return std::unexpected(std::move(*t.failure));  // an empty body: its head decides as for any other
    }
    ::close(t.fd);
    // Keeps the destructor from closing the same descriptor a second time.
    t.fd = -1;
    // The part file stays on disk: if too short, the next run continues it; if too long, the next
    // run deletes it first.
    if (t.got != t.size) {
        return std::unexpected(t.name + ": got " + std::to_string(t.got) + " bytes, expected " +
                               std::to_string(t.size) + " \u2014 will resume on retry");
    }
    if (std::rename(t.part_path.c_str(), final_path.c_str()) != 0) {
        return std::unexpected(os_error_message(errno));
    }
    return {};
}

}  // namespace

// Stops at the first file that fails; files finished before it keep their final names and are
// skipped next time.
std::expected<void, std::string> download_models(const std::expected<std::filesystem::path, std::string>& folder,
                                                 std::string_view origin, const std::atomic<bool>& cancel,
                                                 const model_progress_fn& progress) {
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (auto made = create_folders(*folder); !made) {
        return made;
    }
    const std::uint64_t total = model_total_bytes;
    std::uint64_t bytes_done = 0;
    // Counts the files already present before any transfer, so that progress starts from them.
    // With sizes 10, 20 and 30 and only the second present, the first download reports from 20
    // upwards and the third from 30.
    for (const auto& entry : model_catalogue) {
        if (model_file_present(*folder, entry.file_name, entry.file_size)) {
            bytes_done += entry.file_size;
        }
    }
    curl_ptr client(curl_easy_init());
    if (!client) {
        return std::unexpected(std::string("downloading: could not create the HTTP client"));
    }
    for (const auto& entry : model_catalogue) {
        if (model_file_present(*folder, entry.file_name, entry.file_size)) {
            continue;
        }
        auto fetched = download_file(client.get(), cancel, *folder, origin, entry, bytes_done, total, progress);
        if (!fetched) {
            return fetched;
        }
        bytes_done += entry.file_size;
    }
    // Reports completion even when nothing had to be fetched or the last interval had not yet
    // passed.
    progress(total, total);
    return {};
}

std::string model_progress_json(std::uint64_t received, std::uint64_t total) {
    return "{\"received\":" + std::to_string(received) + ",\"total\":" + std::to_string(total) + "}";
}

// json_quote has to supply the surrounding quotes as well as the escaping, since none are added
// here.
std::string model_error_json(std::string_view message) {
    return "{\"message\":" + json_quote(message) + "}";
}

}  // namespace app
