// A real HTTP server on 127.0.0.1 for the network tests, run on its own thread for one test.
#pragma once

#include <httplib.h>

#include <atomic>      // std::atomic
#include <chrono>      // std::chrono::milliseconds
#include <functional>  // std::function
#include <mutex>       // std::mutex
#include <string>      // std::string
#include <thread>      // std::thread
#include <vector>      // std::vector

namespace app::testing {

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

}  // namespace app::testing
