#include "daemon/poller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

// How a reply's body goes out: whole with its length, in chunks with no length, or as chunks of
// filler that only end when the client goes away (or, so that a client that reads it all cannot
// hold up the test, after kEndlessBound bytes).
enum class Send { Whole, Chunked, Endless };
constexpr std::size_t kEndlessBound = std::size_t{128} << 20;

struct Reply {
  int status = 200;
  std::string body;
  Send send = Send::Whole;
};

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::multimap<std::string, std::string> headers;
  int remote_port = -1;
};

// A daemon on loopback that answers each path with a fixed reply and records every request.
class FakeDaemon {
 public:
  FakeDaemon() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply{404, R"({"error":"not found"})"};
      {
        std::lock_guard lock(mutex_);
        Seen seen{req.method, req.target, req.body, {}, req.remote_port};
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
              if (offset >= kEndlessBound) {
                sink.done();
                return true;
              }
              if (!sink.write(filler.data(), filler.size())) return false;
              endless_sent_ = offset + filler.size();
              return true;
            });
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it before handing out the daemon.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~FakeDaemon() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void reply(const std::string& path, int status, std::string body, Send send = Send::Whole) {
    std::lock_guard lock(mutex_);
    replies_[path] = Reply{status, std::move(body), send};
  }

  /// Bytes of the endless body the client took before it went away.
  std::size_t endless_sent() const { return endless_sent_; }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  std::atomic<std::size_t> endless_sent_ = 0;
};

// A loopback socket that is bound but never listens (connections are refused) or listens and
// never accepts (the kernel completes the handshake, nobody ever answers).
class DeadPort {
 public:
  explicit DeadPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

constexpr const char* kState =
    R"({"enrolled":true,"machine":{"name":"studio","relay_url":null},"link":{"connected":true},)"
    R"("version":"0.5.0","login":{"status":"done"}})";

class PollerTest : public ::testing::Test {
 protected:
  // Short limits keep the failure cases quick; they are far above what loopback needs.
  static Poller::Limits limits() { return Poller::Limits{2000ms, 1500ms}; }

  TempHome home_;
  FakeDaemon daemon_;
};

TEST_F(PollerTest, ReadsAllThreeRepliesOverOneConnection) {
  home_.write_addr(daemon_.url() + "\n");
  daemon_.reply("/api/state", 200, kState);
  daemon_.reply(
      "/api/harnesses", 200,
      R"({"harnesses":[{"name":"a","unread":2,"process":{"state":"running"}},{"name":"b"}]})");
  daemon_.reply("/api/connect", 200,
                R"({"auto":true,"harnesses":[{"detected":true,"state":"new"}]})");

  Poller poller(limits());
  const auto state = poller.state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, (State{true, Machine{"studio", std::nullopt}, Link{true}, "0.5.0"}));
  EXPECT_EQ(poller.harnesses(),
            (std::vector<Harness>{{"a", 2, Process{"running"}}, {"b", 0, std::nullopt}}));
  EXPECT_EQ(poller.connect(), (Connect{true, {ConnectHarness{true, "new"}}}));

  const auto seen = daemon_.seen();
  ASSERT_EQ(seen.size(), 3u);
  std::set<int> ports;
  for (const auto& s : seen) ports.insert(s.remote_port);
  EXPECT_EQ(ports.size(), 1u) << "each request opened its own connection";
}

TEST_F(PollerTest, PlainGetWithoutHeadersOfItsOwn) {
  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, kState);
  Poller poller(limits());
  ASSERT_TRUE(poller.state().has_value());
  ASSERT_TRUE(poller.connect() == std::nullopt);

  const auto seen = daemon_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/state");
  EXPECT_EQ(seen[1].target, "/api/connect");
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.body, "");
    std::set<std::string> names;
    for (const auto& [name, value] : s.headers) {
      // The server's own notes on the connection, not sent by the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"Accept", "Host"}));
    EXPECT_EQ(s.headers.count("x-halvern-client"), 0u);
  }
}

TEST_F(PollerTest, StatusCodes) {
  home_.write_addr(daemon_.url());
  Poller poller(limits());

  // State and harness list are read whatever the status says.
  daemon_.reply("/api/state", 500, R"({"enrolled":false})");
  EXPECT_EQ(poller.state(), (State{false, {}, {}, {}}));
  daemon_.reply("/api/harnesses", 503, R"({"harnesses":[{"name":"x"}]})");
  EXPECT_EQ(poller.harnesses(), (std::vector<Harness>{{"x", 0, std::nullopt}}));

  // Error objects do not have the shape of either record.
  daemon_.reply("/api/state", 404, R"({"error":"not found"})");
  EXPECT_EQ(poller.state(), std::nullopt);
  daemon_.reply("/api/harnesses", 404, R"({"error":"not found"})");
  EXPECT_TRUE(poller.harnesses().empty());

  // A connect report is only taken from a 2xx reply: an error object would read as empty.
  daemon_.reply("/api/connect", 404, "{}");
  EXPECT_EQ(poller.connect(), std::nullopt);
  daemon_.reply("/api/connect", 500, std::string(1 << 20, ' ') + "{}");
  EXPECT_EQ(poller.connect(), std::nullopt);
  daemon_.reply("/api/connect", 302, "{}");
  EXPECT_EQ(poller.connect(), std::nullopt);
  daemon_.reply("/api/connect", 200, "{}");
  EXPECT_EQ(poller.connect(), Connect{});
  daemon_.reply("/api/connect", 204, "");
  EXPECT_EQ(poller.connect(), std::nullopt);

  // After an aborted transfer the next request still works.
  daemon_.reply("/api/state", 200, kState);
  EXPECT_TRUE(poller.state().has_value());
}

TEST_F(PollerTest, UnreadableBodies) {
  home_.write_addr(daemon_.url());
  Poller poller(limits());
  daemon_.reply("/api/state", 200, R"({"enrolled":true} trailing)");
  daemon_.reply("/api/harnesses", 200, R"({"harnesses":[{"name":"a"},{"unread":1}]})");
  daemon_.reply("/api/connect", 200, R"({"auto":null})");
  EXPECT_EQ(poller.state(), std::nullopt);
  EXPECT_TRUE(poller.harnesses().empty());
  EXPECT_EQ(poller.connect(), std::nullopt);
}

// A listener that answers with a body that never ends is cut off at the cap, long before the
// bound the fake sets on its endless body (a client without a cap reads all of that and fails
// only at decoding), and the poller is usable again afterwards.
TEST_F(PollerTest, EndlessBodyIsCutOffAtTheCap) {
  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, "", Send::Endless);
  daemon_.reply("/api/harnesses", 200, "", Send::Endless);
  Poller poller(Poller::Limits{2000ms, 60000ms});
  EXPECT_EQ(poller.state(), std::nullopt);
  EXPECT_LT(daemon_.endless_sent(), kEndlessBound / 2) << "the whole endless body was read";
  EXPECT_TRUE(poller.harnesses().empty());
  EXPECT_LT(daemon_.endless_sent(), kEndlessBound / 2) << "the whole endless body was read";

  daemon_.reply("/api/state", 200, kState);
  EXPECT_TRUE(poller.state().has_value());
}

// A State padded with white space to `size` bytes in all.
std::string state_of_size(std::size_t size) {
  std::string body = R"({"enrolled":true})";
  return body + std::string(size - body.size(), ' ');
}

// The cap counts the body's bytes: one at the cap is read, one byte more is not, whether the
// reply declares its length up front or comes in chunks without one.
TEST_F(PollerTest, BodyCapIsExact) {
  home_.write_addr(daemon_.url());
  const std::size_t cap = Poller::Limits{}.max_body;
  EXPECT_EQ(cap, std::size_t{8} << 20);
  struct Case {
    const char* what;
    std::size_t size;
    Send send;
    bool read;
  };
  const std::vector<Case> cases = {
      {"at the cap, with a length", cap, Send::Whole, true},
      {"one byte over, with a length", cap + 1, Send::Whole, false},
      {"at the cap, chunked", cap, Send::Chunked, true},
      {"one byte over, chunked", cap + 1, Send::Chunked, false},
      {"far over, chunked", 3 * cap, Send::Chunked, false},
  };
  Poller poller(Poller::Limits{2000ms, 30000ms});  // 8 MiB takes a while under the sanitizers
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_.reply("/api/state", 200, state_of_size(c.size), c.send);
    daemon_.reply("/api/connect", 200, R"({"auto":true})" + std::string(c.size - 13, ' '), c.send);
    EXPECT_EQ(poller.state().has_value(), c.read);
    EXPECT_EQ(poller.connect().has_value(), c.read);
  }
}

TEST_F(PollerTest, FollowsTheAddressFileOnEveryRequest) {
  FakeDaemon other;
  daemon_.reply("/api/state", 200, R"({"enrolled":false,"version":"first"})");
  other.reply("/api/state", 200, R"({"enrolled":false,"version":"second"})");
  Poller poller(limits());

  home_.write_addr(daemon_.url());
  EXPECT_EQ(poller.state()->version, "first");
  home_.write_addr(other.url());
  EXPECT_EQ(poller.state()->version, "second");
  home_.write_addr(daemon_.url());
  EXPECT_EQ(poller.state()->version, "first");
}

TEST_F(PollerTest, BaseUrlIsUsedExactly) {
  daemon_.reply("//api/state", 200, kState);
  home_.write_addr(daemon_.url() + "/");
  Poller poller(limits());
  EXPECT_TRUE(poller.state().has_value());
  const auto seen = daemon_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "//api/state");
}

TEST_F(PollerTest, NoDaemon) {
  DeadPort closed(/*listen=*/false);
  home_.write_addr(closed.url());
  Poller poller(limits());
  EXPECT_EQ(poller.state(), std::nullopt);
  EXPECT_TRUE(poller.harnesses().empty());
  EXPECT_EQ(poller.connect(), std::nullopt);
}

// A daemon that takes the connection and never answers is cut off by the total limit; the
// poller is usable again afterwards.
TEST_F(PollerTest, SilentDaemonIsCutOff) {
  DeadPort silent(/*listen=*/true);
  home_.write_addr(silent.url());
  Poller poller(Poller::Limits{2000ms, 300ms});
  EXPECT_EQ(poller.state(), std::nullopt);
  EXPECT_TRUE(poller.harnesses().empty());

  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, kState);
  EXPECT_TRUE(poller.state().has_value());
}

// A stop request abandons the request in flight instead of waiting out the time limit (an
// hour here, so a poller that ignored the request would never let the test end), and later
// requests fail at once without touching the network.
TEST_F(PollerTest, StopRequestAbandonsSilentDaemon) {
  DeadPort silent(/*listen=*/true);
  home_.write_addr(silent.url());
  std::stop_source stop;
  Poller poller(Poller::Limits{2000ms, std::chrono::hours(1)}, stop.get_token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_EQ(poller.state(), std::nullopt);
  stopper.join();

  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, kState);
  EXPECT_EQ(poller.state(), std::nullopt);
  EXPECT_TRUE(daemon_.seen().empty());
}

TEST_F(PollerTest, AddressesThatAreNoUrl) {
  daemon_.reply("/", 200, kState);
  Poller poller(limits());
  const std::vector<std::string> addrs = {"http://", "http://:80", "http://[::1",
                                          "http://127.0.0.1:99999",
                                          daemon_.url() + std::string("\0/", 2)};
  for (const auto& addr : addrs) {
    SCOPED_TRACE(addr);
    home_.write_addr(addr);
    EXPECT_EQ(poller.state(), std::nullopt);
  }
  EXPECT_TRUE(daemon_.seen().empty());
}

// The daemon is on loopback; a proxy named in the environment must not stand in between.
TEST_F(PollerTest, IgnoresProxyEnvironment) {
  DeadPort proxy(/*listen=*/false);
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url().c_str(), 1);
  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, kState);
  Poller poller(limits());
  const bool answered = poller.state().has_value();
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace halvern
