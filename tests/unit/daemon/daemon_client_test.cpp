#include "daemon/daemon_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_daemon.h"
#include "support/temp_home.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::Send;
using testing::TempHome;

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
  static DaemonClient::Limits limits() { return DaemonClient::Limits{2000ms, 1500ms}; }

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

  DaemonClient client(limits());
  const auto state = client.state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, (State{true, Machine{"studio", std::nullopt}, Link{true}, "0.5.0"}));
  EXPECT_EQ(client.harnesses(),
            (std::vector<Harness>{{"a", 2, Process{"running"}}, {"b", 0, std::nullopt}}));
  EXPECT_EQ(client.connect(), (Connect{true, {ConnectHarness{true, "new"}}}));

  const auto seen = daemon_.seen();
  ASSERT_EQ(seen.size(), 3u);
  std::set<int> ports;
  for (const auto& s : seen) ports.insert(s.remote_port);
  EXPECT_EQ(ports.size(), 1u) << "each request opened its own connection";
}

TEST_F(PollerTest, PlainGetWithoutHeadersOfItsOwn) {
  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, kState);
  DaemonClient client(limits());
  ASSERT_TRUE(client.state().has_value());
  ASSERT_TRUE(client.connect() == std::nullopt);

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
  DaemonClient client(limits());

  // State and harness list are read whatever the status says.
  daemon_.reply("/api/state", 500, R"({"enrolled":false})");
  EXPECT_EQ(client.state(), (State{false, {}, {}, {}}));
  daemon_.reply("/api/harnesses", 503, R"({"harnesses":[{"name":"x"}]})");
  EXPECT_EQ(client.harnesses(), (std::vector<Harness>{{"x", 0, std::nullopt}}));

  // Error objects do not have the shape of either record.
  daemon_.reply("/api/state", 404, R"({"error":"not found"})");
  EXPECT_EQ(client.state(), std::nullopt);
  daemon_.reply("/api/harnesses", 404, R"({"error":"not found"})");
  EXPECT_TRUE(client.harnesses().empty());

  // A connect report is only taken from a 2xx reply: an error object would read as empty.
  daemon_.reply("/api/connect", 404, "{}");
  EXPECT_EQ(client.connect(), std::nullopt);
  daemon_.reply("/api/connect", 500, std::string(1 << 20, ' ') + "{}");
  EXPECT_EQ(client.connect(), std::nullopt);
  daemon_.reply("/api/connect", 302, "{}");
  EXPECT_EQ(client.connect(), std::nullopt);
  daemon_.reply("/api/connect", 200, "{}");
  EXPECT_EQ(client.connect(), Connect{});
  daemon_.reply("/api/connect", 204, "");
  EXPECT_EQ(client.connect(), std::nullopt);

  // After an aborted transfer the next request still works.
  daemon_.reply("/api/state", 200, kState);
  EXPECT_TRUE(client.state().has_value());
}

TEST_F(PollerTest, UnreadableBodies) {
  home_.write_addr(daemon_.url());
  DaemonClient client(limits());
  daemon_.reply("/api/state", 200, R"({"enrolled":true} trailing)");
  daemon_.reply("/api/harnesses", 200, R"({"harnesses":[{"name":"a"},{"unread":1}]})");
  daemon_.reply("/api/connect", 200, R"({"auto":null})");
  EXPECT_EQ(client.state(), std::nullopt);
  EXPECT_TRUE(client.harnesses().empty());
  EXPECT_EQ(client.connect(), std::nullopt);
}

// A listener that answers with a body that never ends is cut off at the cap, long before the
// bound the fake sets on its endless body (a client without a cap reads all of that and fails
// only at decoding), and the poller is usable again afterwards.
TEST_F(PollerTest, EndlessBodyIsCutOffAtTheCap) {
  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, "", Send::Endless);
  daemon_.reply("/api/harnesses", 200, "", Send::Endless);
  DaemonClient client(DaemonClient::Limits{2000ms, 60000ms});
  EXPECT_EQ(client.state(), std::nullopt);
  EXPECT_LT(daemon_.endless_sent(), testing::ENDLESS_BOUND / 2)
      << "the whole endless body was read";
  EXPECT_TRUE(client.harnesses().empty());
  EXPECT_LT(daemon_.endless_sent(), testing::ENDLESS_BOUND / 2)
      << "the whole endless body was read";

  daemon_.reply("/api/state", 200, kState);
  EXPECT_TRUE(client.state().has_value());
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
  const std::size_t cap = DaemonClient::Limits{}.max_body;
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
  DaemonClient client(
      DaemonClient::Limits{2000ms, 30000ms});  // 8 MiB takes a while under the sanitizers
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_.reply("/api/state", 200, state_of_size(c.size), c.send);
    daemon_.reply("/api/connect", 200, R"({"auto":true})" + std::string(c.size - 13, ' '), c.send);
    EXPECT_EQ(client.state().has_value(), c.read);
    EXPECT_EQ(client.connect().has_value(), c.read);
  }
}

TEST_F(PollerTest, FollowsTheAddressFileOnEveryRequest) {
  FakeDaemon other;
  daemon_.reply("/api/state", 200, R"({"enrolled":false,"version":"first"})");
  other.reply("/api/state", 200, R"({"enrolled":false,"version":"second"})");
  DaemonClient client(limits());

  home_.write_addr(daemon_.url());
  EXPECT_EQ(client.state()->version, "first");
  home_.write_addr(other.url());
  EXPECT_EQ(client.state()->version, "second");
  home_.write_addr(daemon_.url());
  EXPECT_EQ(client.state()->version, "first");
}

TEST_F(PollerTest, BaseUrlIsUsedExactly) {
  daemon_.reply("//api/state", 200, kState);
  home_.write_addr(daemon_.url() + "/");
  DaemonClient client(limits());
  EXPECT_TRUE(client.state().has_value());
  const auto seen = daemon_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "//api/state");
}

TEST_F(PollerTest, NoDaemon) {
  DeadPort closed(/*listen=*/false);
  home_.write_addr(closed.url());
  DaemonClient client(limits());
  EXPECT_EQ(client.state(), std::nullopt);
  EXPECT_TRUE(client.harnesses().empty());
  EXPECT_EQ(client.connect(), std::nullopt);
}

// A daemon that takes the connection and never answers is cut off by the total limit; the
// poller is usable again afterwards.
TEST_F(PollerTest, SilentDaemonIsCutOff) {
  DeadPort silent(/*listen=*/true);
  home_.write_addr(silent.url());
  DaemonClient client(DaemonClient::Limits{2000ms, 300ms});
  EXPECT_EQ(client.state(), std::nullopt);
  EXPECT_TRUE(client.harnesses().empty());

  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, kState);
  EXPECT_TRUE(client.state().has_value());
}

// A stop request abandons the request in flight instead of waiting out the time limit (an
// hour here, so a poller that ignored the request would never let the test end), and later
// requests fail at once without touching the network.
TEST_F(PollerTest, StopRequestAbandonsSilentDaemon) {
  DeadPort silent(/*listen=*/true);
  home_.write_addr(silent.url());
  std::stop_source stop;
  DaemonClient client(DaemonClient::Limits{2000ms, std::chrono::hours(1)}, stop.get_token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_EQ(client.state(), std::nullopt);
  stopper.join();

  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, kState);
  EXPECT_EQ(client.state(), std::nullopt);
  EXPECT_TRUE(daemon_.seen().empty());
}

TEST_F(PollerTest, AddressesThatAreNoUrl) {
  daemon_.reply("/", 200, kState);
  DaemonClient client(limits());
  const std::vector<std::string> addrs = {"http://", "http://:80", "http://[::1",
                                          "http://127.0.0.1:99999",
                                          daemon_.url() + std::string("\0/", 2)};
  for (const auto& addr : addrs) {
    SCOPED_TRACE(addr);
    home_.write_addr(addr);
    EXPECT_EQ(client.state(), std::nullopt);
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
  DaemonClient client(limits());
  const bool answered = client.state().has_value();
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(answered);
}

// The kept-alive connection stays open between polls; without close-on-exec every program the
// tray starts (the window, the daemon's command line) would inherit it.
TEST_F(PollerTest, TheConnectionIsClosedOnExec) {
  home_.write_addr(daemon_.url());
  daemon_.reply("/api/state", 200, kState);
  DaemonClient client(limits());
  ASSERT_TRUE(client.state().has_value());

  const std::string url = daemon_.url();
  const int daemon_port = std::stoi(url.substr(url.rfind(':') + 1));
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != daemon_port) {
      continue;  // the fake daemon's own sockets, and anything else in the process
    }
    ++found;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace halvern
