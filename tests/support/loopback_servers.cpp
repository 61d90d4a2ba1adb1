#include "tests/support/loopback_servers.h"

#include <netinet/in.h>  // sockaddr_in, htonl, ntohs
#include <sys/socket.h>  // socket, bind, listen, accept, recv, send, shutdown
#include <unistd.h>      // close

#include <utility>  // std::move

namespace test_support {

namespace {

std::string loopback_origin(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// A chunked answer goes out as its handler wrote it, whatever Range the request named: that is how a test plays a
// server that ignores ranges or cuts them its own way. cpp-httplib applies the parsed ranges only after the handler
// returns, and from 0.18 on answers 416 instead when the body has no known length, so they are dropped here. The
// request is cpp-httplib's own object, handed to handlers as const only.
void send_as_written(const httplib::Request & request) {
    const_cast<httplib::Request &>(request).ranges.clear();
}

}  // namespace

http_server::http_server()
    : http_server([this](const httplib::Request &, httplib::Response & response) {
          response.status = status.load();
          response.set_content("{}", "application/json");
      }) {}

http_server::http_server(handler answer) : answer_(std::move(answer)) {
    const auto record_and_answer = [this](const httplib::Request & request, httplib::Response & response) {
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back({request.method, request.path, request.get_header_value("Range"),
                                 request.get_param_value("platform"), request.get_header_value("Content-Type"),
                                 request.body});
        }
        answer_(request, response);
        if (response.is_chunked_content_provider_) {
            send_as_written(request);
        }
    };
    server_.Get(".*", record_and_answer);
    server_.Post(".*", record_and_answer);
    // One request per connection: a kept-alive connection would hold stop() for the keep-alive time.
    server_.set_keep_alive_max_count(1);
    port_   = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the loop runs, so a server stopped too early would never end.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

http_server::~http_server() {
    stopping_ = true;
    server_.stop();
    thread_.join();
}

std::string http_server::origin() const {
    return loopback_origin(port_);
}

std::vector<recorded_request> http_server::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<recorded_request> http_server::requests_to(const std::string & path) const {
    std::vector<recorded_request> out;
    for (auto & r : requests()) {
        if (r.path == path) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

void http_server::wait_for(const std::string & path, std::size_t n) const {
    while (requests_to(path).size() < n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool http_server::arrived_within(const std::string & path, std::size_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (requests_to(path).size() >= n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return requests_to(path).size() >= n;
}

std::vector<std::string> http_server::paths() const {
    std::vector<std::string> out;
    for (const auto & r : requests()) {
        out.push_back(r.path);
    }
    return out;
}

std::vector<std::string> http_server::ranges() const {
    std::vector<std::string> out;
    for (const auto & r : requests()) {
        out.push_back(r.range);
    }
    return out;
}

std::vector<std::string> http_server::queries() const {
    std::vector<std::string> out;
    for (const auto & r : requests()) {
        out.push_back(r.platform);
    }
    return out;
}

silent_server::silent_server(mode m) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (m == mode::hold) {
        return;
    }
    thread_ = std::thread([this, m] {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            accepted.fetch_add(1);
            if (m == mode::drop) {
                ::close(c);
                continue;
            }
            char                        request[65536];
            [[maybe_unused]] const auto n_read   = ::recv(c, request, sizeof request, 0);
            static constexpr char       answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nx";
            [[maybe_unused]] const auto n_sent   = ::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
            held_.push_back(c);
        }
    });
}

silent_server::~silent_server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) {
        thread_.join();
    }
    for (const int c : held_) {
        ::close(c);
    }
}

std::string silent_server::origin() const {
    return loopback_origin(port_);
}

}  // namespace test_support
