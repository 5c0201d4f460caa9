#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvern::testing {

/// How a reply's body goes out: whole with its length, in chunks with no length, or as chunks of
/// filler that only end when the client goes away (or, so that a client that reads it all cannot
/// hold up the test, after ENDLESS_BOUND bytes).
enum class Send { Whole, Chunked, Endless };
inline constexpr std::size_t ENDLESS_BOUND = std::size_t{128} << 20;

/// One request as the daemon received it.
struct Seen {
  std::string method;
  std::string path;
  std::string target;
  std::string body;
  std::multimap<std::string, std::string> headers;
  int remote_port = -1;
};

/// A daemon on loopback that answers each GET path with a scripted reply and records every
/// request. Paths without a script answer 404 with an error object.
class FakeDaemon {
 public:
  FakeDaemon() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply{404, R"({"error":"not found"})", Send::Whole};
      {
        std::lock_guard lock(mutex_);
        Seen seen{req.method, req.path, req.target, req.body, {}, req.remote_port};
        for (const auto& [name, value] : req.headers) seen.headers.emplace(name, value);
        seen_.push_back(std::move(seen));
        if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
      }
      res.status = reply.status;
      if (reply.send == Send::Whole) {
        res.set_content(reply.body, "application/json");
      } else if (reply.send == Send::Chunked) {
        res.set_chunked_content_provider(
            "application/json", [body = reply.body](std::size_t offset, httplib::DataSink& sink) {
              const std::size_t n = std::min<std::size_t>(64 * 1024, body.size() - offset);
              if (n > 0 && !sink.write(body.data() + offset, n)) return false;
              if (offset + n == body.size()) sink.done();
              return true;
            });
      } else {
        res.set_chunked_content_provider(
            "application/json", [this](std::size_t offset, httplib::DataSink& sink) {
              static const std::string filler =
                  "{\"enrolled\":true,\"pad\":\"" + std::string(64 * 1024, 'x');
              if (offset >= ENDLESS_BOUND) {
                sink.done();
                return true;
              }
              if (!sink.write(filler.data(), filler.size())) return false;
              endless_sent_ = offset + filler.size();
              return true;
            });
      }
    });
    server_.set_keep_alive_max_count(1000000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it before handing out the daemon.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeDaemon() {
    server_.stop();
    thread_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void reply(const std::string& path, int status, std::string body, Send send = Send::Whole) {
    std::lock_guard lock(mutex_);
    replies_[path] = Reply{status, std::move(body), send};
  }

  /// Every request so far, in order.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  /// How many requests asked for `path`.
  int count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.path == path; }));
  }

  /// Bytes of the endless body the client took before it went away.
  std::size_t endless_sent() const { return endless_sent_; }

 private:
  struct Reply {
    int status = 200;
    std::string body;
    Send send = Send::Whole;
  };

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  std::atomic<std::size_t> endless_sent_ = 0;
};

}  // namespace halvern::testing
