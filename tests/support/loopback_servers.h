// Servers on 127.0.0.1 for the network tests, each run on its own thread for one test: an HTTP server that answers
// GET through a handler, a recording HTTP server for POSTs (both cpp-httplib), one that accepts connections and
// never answers, and one that drops every connection at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

// Answers every GET through `on_get` and records its path, Range header and platform query.
class test_server {
public:
    using handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit test_server(handler on_get) : on_get_(std::move(on_get)) {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(request.path);
                ranges_.push_back(request.get_header_value("Range"));
                queries_.push_back(request.get_param_value("platform"));
            }
            on_get_(request, response);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is ignored until the loop runs, so a server stopped too early would never end.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~test_server() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool stopping() const { return stopping_; }
    std::vector<std::string> paths() const { std::lock_guard lock(mutex_); return paths_; }
    std::vector<std::string> ranges() const { std::lock_guard lock(mutex_); return ranges_; }
    std::vector<std::string> queries() const { std::lock_guard lock(mutex_); return queries_; }

private:
    handler on_get_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<std::string> ranges_;
    std::vector<std::string> queries_;
};

struct recorded_request {
    std::string path;
    std::string content_type;
    std::string body;
};

// Records every POST and answers with `status` (changeable while running).
class recording_server {
public:
    recording_server() {
        server_.Post(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                const std::lock_guard lock(mutex_);
                requests_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
            }
            res.status = status.load();
            res.set_content("{}", "application/json");
        });
        // One request per connection: a kept-alive connection would hold stop() for the keep-alive time.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~recording_server() {
        server_.stop();
        thread_.join();
    }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::vector<recorded_request> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] std::vector<recorded_request> requests_to(const std::string& path) const {
        std::vector<recorded_request> out;
        for (auto& r : requests()) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Polls until `n` requests to `path` arrived or `limit` passed.
    bool wait_for(const std::string& path, std::size_t n,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (requests_to(path).size() >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return requests_to(path).size() >= n;
    }

    std::atomic<int> status{200};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<recorded_request> requests_;
};

// A listening socket on 127.0.0.1. With `drop` every connection is accepted and closed at once; without it the
// kernel completes connections into the backlog and nobody ever reads or answers. With `trickle` every
// connection gets a 200 status line that promises a huge body, one byte of it, and then silence.
class silent_server {
public:
    explicit silent_server(bool drop, bool trickle = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (drop || trickle) {
            thread_ = std::thread([this, trickle] {
                for (;;) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    if (c < 0) {
                        return;
                    }
                    accepted.fetch_add(1);
                    if (!trickle) {
                        ::close(c);
                        continue;
                    }
                    char request[65536];
                    [[maybe_unused]] const auto n_read = ::recv(c, request, sizeof request, 0);
                    static constexpr char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nx";
                    [[maybe_unused]] const auto n_sent = ::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
                    held_.push_back(c);
                }
            });
        }
    }
    ~silent_server() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const int c : held_) {
            ::close(c);
        }
    }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::atomic<int> accepted{0};

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;
};

}  // namespace test_support
