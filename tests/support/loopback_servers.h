// Servers on 127.0.0.1 for the network tests, each run on its own thread for one test: an HTTP server that records
// every request and answers it (cpp-httplib), and a bare socket that accepts connections and never answers, drops
// them, or sends a status line and then goes silent.
#pragma once

#include <atomic>      // std::atomic
#include <chrono>      // std::chrono::milliseconds
#include <cstddef>     // std::size_t
#include <functional>  // std::function
#include <mutex>       // std::mutex
#include <string>      // std::string
#include <thread>      // std::thread
#include <vector>      // std::vector

#include <httplib.h>

namespace test_support {

struct recorded_request {
    std::string method;
    std::string path;
    std::string range;     // the Range header, empty when absent
    std::string platform;  // the `platform` query parameter, empty when absent
    std::string content_type;
    std::string body;
};

// Records every request, whatever its method and path, then hands it to `answer`. Without one it answers `status`
// (changeable while running) with the body "{}". To a request with a Range, an answer whose body has a known length
// is cut to that range (206) by cpp-httplib; a chunked answer goes out exactly as the handler wrote it.
class http_server {
public:
    using handler = std::function<void(const httplib::Request &, httplib::Response &)>;

    http_server();
    explicit http_server(handler answer);
    ~http_server();
    http_server(const http_server &)             = delete;
    http_server & operator=(const http_server &) = delete;

    [[nodiscard]] std::string origin() const;
    // True once the server is being torn down: a handler that streams or stalls must then return, or the
    // destructor waits for it.
    [[nodiscard]] bool stopping() const { return stopping_; }

    [[nodiscard]] std::vector<recorded_request> requests() const;
    [[nodiscard]] std::vector<recorded_request> requests_to(const std::string & path) const;
    // Polls until `n` requests to `path` have arrived, however long that takes (ctest's limit is the backstop).
    void wait_for(const std::string & path, std::size_t n) const;
    // Polls until `n` requests to `path` arrived or `limit` passed; false when they did not. Only for a test whose
    // deadline is the behaviour it checks.
    [[nodiscard]] bool arrived_within(const std::string & path, std::size_t n, std::chrono::milliseconds limit) const;
    [[nodiscard]] std::vector<std::string> paths() const;
    [[nodiscard]] std::vector<std::string> ranges() const;
    [[nodiscard]] std::vector<std::string> queries() const;  // the `platform` parameters

    std::atomic<int> status{200};

private:
    handler                       answer_;
    httplib::Server               server_;
    int                           port_ = 0;
    std::thread                   thread_;
    std::atomic<bool>             stopping_{false};
    mutable std::mutex            mutex_;
    std::vector<recorded_request> requests_;
};

// A listening socket that speaks no HTTP of its own accord.
class silent_server {
public:
    enum class mode {
        hold,     // the kernel completes connections into the backlog; nobody ever reads or answers
        drop,     // every connection is accepted and closed at once
        trickle,  // every connection gets a 200 status line that promises a huge body, one byte of it, then silence
    };

    explicit silent_server(mode m);
    ~silent_server();
    silent_server(const silent_server &)             = delete;
    silent_server & operator=(const silent_server &) = delete;

    [[nodiscard]] std::string origin() const;

    std::atomic<int> accepted{0};

private:
    int              fd_   = -1;
    int              port_ = 0;
    std::thread      thread_;
    std::vector<int> held_;
};

}  // namespace test_support
