#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace halvern::testing {

/// An HTTP server on loopback answering the daemon's three read endpoints with scripted replies
/// and counting requests per path. Paths without a script answer 404 with an error object.
class FakeDaemon {
 public:
  FakeDaemon() {
    for (const char* path : {"/api/state", "/api/harnesses", "/api/connect"}) {
      server_.Get(path, [this, path](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++counts_[path];
        const auto it = replies_.find(path);
        if (it == replies_.end()) {
          res.status = 404;
          res.set_content(R"({"error":"not found"})", "application/json");
          return;
        }
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
      });
    }
    server_.set_keep_alive_max_count(1000000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeDaemon() {
    server_.stop();
    thread_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void reply(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[path] = {status, std::move(body)};
  }
  int count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::map<std::string, int> counts_;
};

}  // namespace halvern::testing
