#include "app/shell/models_download.h"

#include "app/shell/http_status.h"
#include "support/file_io.h"
#include "support/json.h"
#include "support/os_error.h"

#include <algorithm>   // std::min
#include <cerrno>      // errno
#include <charconv>    // std::from_chars
#include <cstdio>      // std::rename
#include <fcntl.h>     // open
#include <optional>    // std::optional
#include <sys/stat.h>  // stat
#include <unistd.h>    // write, close, unlink

#include "support/curl.h"
#include "support/thread.h"

namespace app::shell {

namespace {

using clock = std::chrono::steady_clock;

struct slist_deleter {
    void operator()(curl_slist * list) const noexcept { curl_slist_free_all(list); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;

// The state of one file's transfer, shared with libcurl's callbacks.
struct transfer {
    CURL *                    client   = nullptr;
    const std::atomic<bool> * cancel   = nullptr;
    const model_progress_fn * progress = nullptr;
    std::string               name;
    std::filesystem::path     part_path;
    std::uint64_t             resume_offset = 0;
    std::uint64_t             size          = 0;
    std::uint64_t             bytes_done    = 0;
    std::uint64_t             total         = 0;

    // The response head being read: redirects and interim answers come before the final one.
    std::string content_range;
    bool        location_seen = false;

    int  fd            = -1;
    bool head_received = false;  // the final response's head, not a redirect's
    // An answer that cannot give the catalogue file (a 206 that does not continue the part file, a body longer than
    // the file): what the server did wrong, for the error text.
    std::optional<std::string> bad_answer;
    bool                       opened    = false;
    bool                       cancelled = false;
    std::uint64_t              got       = 0;
    clock::time_point          last_progress{};
    std::optional<std::string> failure;
    // An exception from a callback (out of memory, or one from the progress function), thrown again once libcurl
    // has returned.
    support::held_exception escaped;

    ~transfer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::string status_error_text(long code, const std::string & url) {
    const char * kind = code < 500 ? "client error" : "server error";
    return std::string("HTTP status ") + kind + " (" + http_status_text(code) + ") for url (" + url + ")";
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    std::uint64_t value     = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// A 206 body may be appended only when it starts exactly where the part file ends and belongs to a file of the
// catalogue size; anything else would put foreign bytes in the middle of a file whose length then looks right.
// Without a range asked for, a 206 that names no range is the whole file, as a 200 would be.
bool range_continues_part(const transfer & t) {
    std::string_view range = t.content_range;
    if (range.empty()) {
        return t.resume_offset == 0;
    }
    if (!range.starts_with("bytes ")) {
        return false;
    }
    range.remove_prefix(6);
    const size_t dash  = range.find('-');
    const size_t slash = range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    const auto             first = parse_decimal(range.substr(0, dash));
    const auto             last  = parse_decimal(range.substr(dash + 1, slash - dash - 1));
    const std::string_view total = range.substr(slash + 1);
    if (!first || !last || *last < *first || *first != t.resume_offset) {
        return false;
    }
    return total == "*" || parse_decimal(total) == t.size;
}

bool starts_with_name(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const char c     = line[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != name[i]) {
            return false;
        }
    }
    return true;
}

std::string_view trim_header_value(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
        value.remove_suffix(1);
    }
    return value;
}

// Steps taken once the response head is known: refuse an error status, then open or create the part file.
bool start_body(transfer & t) {
    long code = 0;
    curl_easy_getinfo(t.client, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 400 && code <= 599) {
        char * url = nullptr;
        curl_easy_getinfo(t.client, CURLINFO_EFFECTIVE_URL, &url);
        t.failure = "downloading " + t.name + ": " + status_error_text(code, url ? url : "");
        return false;
    }
    if (code == 206 && !range_continues_part(t)) {
        const std::string announced =
            t.content_range.empty() ? std::string("no Content-Range") : "Content-Range \"" + t.content_range + "\"";
        t.bad_answer = "the server sent " + announced + " for a request from byte " + std::to_string(t.resume_offset);
        return false;
    }
    if (t.resume_offset > 0 && code == 206) {
        // Appending to the part file the range continues; it is not created again when it has vanished.
        t.fd  = ::open(t.part_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        t.got = t.resume_offset;
    } else {
        t.fd  = ::open(t.part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        t.got = 0;
    }
    if (t.fd < 0) {
        t.failure = support::os_error_message(errno);
        return false;
    }
    t.opened        = true;
    t.last_progress = clock::now();
    return true;
}

std::optional<std::string> write_piece(int fd, const char * data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return support::os_error_message(errno);
        }
        if (n == 0) {
            return support::os_error_message(EIO);
        }
        done += static_cast<size_t>(n);
    }
    return std::nullopt;
}

size_t take_body_piece(transfer & t, char * data, size_t length) {
    if (!t.opened && !start_body(t)) {
        return 0;  // anything but length makes libcurl stop the transfer
    }
    if (t.cancel->load()) {
        t.cancelled = true;
        return 0;
    }
    // A body longer than the file is cut where the file ends, so a faulty or hostile server cannot fill the disk.
    const size_t kept = static_cast<size_t>(std::min<std::uint64_t>(length, t.size - t.got));
    if (auto failed = write_piece(t.fd, data, kept)) {
        t.failure = std::move(*failed);
        return 0;
    }
    t.got += kept;
    if (kept < length) {
        t.bad_answer = "the server sent more than the " + std::to_string(t.size) + " bytes of the file";
        return 0;
    }
    const auto now = clock::now();
    if (now - t.last_progress >= model_progress_interval) {
        (*t.progress)(t.bytes_done + t.got, t.total);
        t.last_progress = clock::now();
    }
    return length;
}

extern "C" size_t on_body_piece(char * data, size_t one, size_t count, void * user) noexcept {
    auto & t = *static_cast<transfer *>(user);
    return t.escaped.run(size_t{0}, [&] { return take_body_piece(t, data, one * count); });
}

void take_header_line(transfer & t, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        t.content_range.clear();
        t.location_seen = false;
    } else if (starts_with_name(line, "content-range:")) {
        t.content_range = trim_header_value(line.substr(14));
    } else if (starts_with_name(line, "location:")) {
        t.location_seen = true;
    } else if (line == "\r\n" || line == "\n") {
        // End of one response head; a redirect or an interim 1xx answer is followed by another one. The client
        // does not say whether it will follow a redirect (it stops after ten), so its Location header decides.
        long code = 0;
        curl_easy_getinfo(t.client, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && !(code >= 300 && code < 400 && t.location_seen)) {
            t.head_received = true;
        }
    }
}

extern "C" size_t on_header_line(char * data, size_t one, size_t count, void * user) noexcept {
    auto & t = *static_cast<transfer *>(user);
    return t.escaped.run(size_t{0}, [&] {
        take_header_line(t, std::string_view(data, one * count));
        return one * count;
    });
}

// Lets a cancellation end a transfer that waits for data, unless the whole file is already written. Allocates
// nothing and cannot throw.
extern "C" int on_transfer_tick(void * user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto & t = *static_cast<transfer *>(user);
    if (t.cancel->load() && !(t.opened && t.got >= t.size)) {
        t.cancelled = true;
        return 1;
    }
    return 0;
}

std::uint64_t file_length(const std::filesystem::path & path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// One request for the file, resuming the part file when it holds a prefix. An answer that cannot give the file
// ends it early with t.bad_answer set.
std::expected<void, std::string> fetch_once(transfer & t, const std::string & url,
                                            const std::filesystem::path & final_path, const model_stall_limit & stall) {
    CURL * client   = t.client;
    t.resume_offset = file_length(t.part_path);
    if (t.resume_offset >= t.size) {
        // A part file this long came from a faulty transfer: fetch the file again from its first byte.
        ::unlink(t.part_path.c_str());
        t.resume_offset = 0;
    }
    slist_ptr headers;
    if (t.resume_offset > 0) {
        const std::string range = "Range: bytes=" + std::to_string(t.resume_offset) + "-";
        headers.reset(curl_slist_append(nullptr, range.c_str()));
        if (!headers) {
            return std::unexpected(std::string("out of memory"));
        }
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_reset(client);
    // Each option is checked: the address is copied, and an unchecked copy that finds no memory would make the
    // transfer fail as "No URL set".
    const CURLcode options[] = {
        support::set_common_options(client, support::redirects::follow),
        curl_easy_setopt(client, CURLOPT_URL, url.c_str()),
        curl_easy_setopt(client, CURLOPT_HTTPHEADER, headers.get()),
        curl_easy_setopt(client, CURLOPT_LOW_SPEED_LIMIT, stall.bytes_per_second),
        curl_easy_setopt(client, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.period.count())),
        curl_easy_setopt(client, CURLOPT_ERRORBUFFER, error_buffer),
        curl_easy_setopt(client, CURLOPT_WRITEFUNCTION, &on_body_piece),
        curl_easy_setopt(client, CURLOPT_WRITEDATA, &t),
        curl_easy_setopt(client, CURLOPT_HEADERFUNCTION, &on_header_line),
        curl_easy_setopt(client, CURLOPT_HEADERDATA, &t),
        curl_easy_setopt(client, CURLOPT_NOPROGRESS, 0L),
        curl_easy_setopt(client, CURLOPT_XFERINFOFUNCTION, &on_transfer_tick),
        curl_easy_setopt(client, CURLOPT_XFERINFODATA, &t),
    };
    for (const CURLcode option : options) {
        if (option != CURLE_OK) {
            curl_easy_setopt(client, CURLOPT_HTTPHEADER, nullptr);
            return std::unexpected(option == CURLE_OUT_OF_MEMORY
                                       ? std::string("out of memory")
                                       : "downloading " + t.name + ": " + curl_easy_strerror(option));
        }
    }

    const CURLcode code = curl_easy_perform(client);
    curl_easy_setopt(client, CURLOPT_HTTPHEADER, nullptr);
    t.escaped.rethrow_if_any();
    if (code == CURLE_OUT_OF_MEMORY) {
        return std::unexpected(std::string("out of memory"));
    }
    if (t.cancelled) {
        return std::unexpected(std::string("download cancelled"));
    }
    if (t.failure) {
        return std::unexpected(std::move(*t.failure));
    }
    if (t.bad_answer) {
        return {};  // the caller decides
    }
    if (code != CURLE_OK) {
        const std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        if (t.head_received) {
            return std::unexpected(t.name + " interrupted: " + cause);
        }
        return std::unexpected("downloading " + t.name + ": " + cause);
    }
    if (!t.opened && !start_body(t)) {
        if (t.bad_answer) {
            return {};
        }
        return std::unexpected(std::move(*t.failure));  // an empty body: its head decides as for any other
    }
    ::close(t.fd);
    t.fd = -1;
    if (t.got != t.size) {
        return std::unexpected(t.name + ": got " + std::to_string(t.got) + " bytes, expected " +
                               std::to_string(t.size) + " \u2014 will resume on retry");
    }
    if (std::rename(t.part_path.c_str(), final_path.c_str()) != 0) {
        return std::unexpected(support::os_error_message(errno));
    }
    return {};
}

std::expected<void, std::string> download_file(CURL * client, const std::atomic<bool> & cancel,
                                               const std::filesystem::path & folder, std::string_view origin,
                                               const ModelFile & entry, std::uint64_t bytes_done, std::uint64_t total,
                                               const model_progress_fn & progress, const model_stall_limit & stall) {
    const std::string name(entry.file_name);
    const std::string url        = model_base_url(origin, entry) + "/" + name;
    const auto        final_path = folder / entry.file_name;
    // A server that answers with the wrong bytes (a range that does not continue the part file, a body longer than
    // the file) gets one more chance, asked for the whole file: the part file cannot be trusted to hold what the
    // catalogue file starts with either.
    for (int attempt = 1;; ++attempt) {
        transfer t;
        t.client     = client;
        t.cancel     = &cancel;
        t.progress   = &progress;
        t.name       = name;
        t.part_path  = model_part_path(folder, entry.file_name);
        t.size       = entry.file_size;
        t.bytes_done = bytes_done;
        t.total      = total;
        auto fetched = fetch_once(t, url, final_path, stall);
        if (!fetched || !t.bad_answer) {
            return fetched;
        }
        if (attempt == 2) {
            return std::unexpected("downloading " + name + ": " + *t.bad_answer);
        }
        ::unlink(t.part_path.c_str());
    }
}

}  // namespace

std::expected<void, std::string> download_models(const std::expected<std::filesystem::path, std::string> & folder,
                                                 std::string_view origin, const std::atomic<bool> & cancel,
                                                 const model_progress_fn & progress, const model_stall_limit & stall) {
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (auto made = support::create_folders(*folder); !made) {
        return made;
    }
    const std::uint64_t total      = model_total_bytes;
    std::uint64_t       bytes_done = 0;
    for (const auto & entry : model_catalogue) {
        if (model_file_present(*folder, entry.file_name, entry.file_size)) {
            bytes_done += entry.file_size;
        }
    }
    support::curl_ptr client = support::new_curl_handle(support::redirects::follow);
    if (!client) {
        return std::unexpected(std::string("downloading: could not create the HTTP client"));
    }
    for (const auto & entry : model_catalogue) {
        if (model_file_present(*folder, entry.file_name, entry.file_size)) {
            continue;
        }
        auto fetched = download_file(client.get(), cancel, *folder, origin, entry, bytes_done, total, progress, stall);
        if (!fetched) {
            return fetched;
        }
        bytes_done += entry.file_size;
    }
    progress(total, total);
    return {};
}

std::string model_progress_json(std::uint64_t received, std::uint64_t total) {
    return support::object_writer().u64("received", received).u64("total", total).finish();
}

std::string model_error_json(std::string_view message) {
    return support::object_writer().string("message", message).finish();
}

}  // namespace app::shell
