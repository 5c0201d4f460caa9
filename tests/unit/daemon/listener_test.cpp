/*
 * Checks which users own the TCP listeners that a connection to a loopback URL would reach, and
 * the verdict drawn from that. A URL first becomes an endpoint, a port with one or more addresses,
 * and that endpoint is then matched against socket tables in the kernel's text format. The early
 * tests pass the two tables as strings, while the verdict test writes them to a temporary
 * directory so that the file reading is covered too. Both table tests are skipped on big-endian
 * machines, because the addresses in the fixtures are byte-swapped words.
 */
#include "daemon/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_home.h"

namespace halvern {
namespace {

// As the kernel of a little-endian machine writes them: listeners of uid 1000 on 127.0.0.1:7777
// (0x1E61), of uid 1001 on 0.0.0.0:8080 (0x1F90), of root on 127.0.0.1:9000 (0x2328), and an
// established connection of uid 1002 from port 7777 that is no listener.
const char* const TCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1E61 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "41 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
    "42 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "43 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0100007F:1E61 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1002        0 "
    "44 1 0000000000000000 20 4 30 10 -1\n"
    "   4: garbage\n";

// Listeners of uid 1003 on [::1]:7000 (0x1B58), of uid 1004 on [::]:6000 (0x1770) and of uid
// 1005 on [::ffff:127.0.0.1]:5000 (0x1388).
const char* const TCP6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1B58 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1003        0 51 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:1770 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1004        0 52 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:1388 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1005        0 53 1 0000000000000000 100 0 0 10 0\n";

// Looks the endpoint up in the IPv4 table and then in the IPv6 one, so IPv4 owners come first in
// the result. A URL that is no loopback endpoint fails the test and gives an empty list, which
// avoids reading an empty optional.
std::vector<unsigned> owners(const char* url) {
  const auto endpoint = loopback_endpoint(url);
  EXPECT_TRUE(endpoint.has_value()) << url;
  if (!endpoint) return {};
  std::vector<unsigned> found = listener_owners(TCP, *endpoint);
  const std::vector<unsigned> six = listener_owners(TCP6, *endpoint);
  found.insert(found.end(), six.begin(), six.end());
  return found;
}

TEST(Listener, FindsTheOwnersOfTheListenersAConnectionWouldReach) {
  if (htonl(1) == 1) GTEST_SKIP() << "the fixtures are as a little-endian kernel writes them";
  struct Case {
    const char* url;
    std::vector<unsigned> owners;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7777", {1000}}, {"http://127.0.0.1:7777/api/state", {1000}},
      {"http://localhost:7777", {1000}}, {"http://[::ffff:127.0.0.1]:7777", {1000}},
      {"http://127.1:7777", {1000}},      // as resolvers read it
      {"http://[::1]:7777", {}},          // an IPv4 listener takes no IPv6 connection
      {"http://127.0.0.1:8080", {1001}},  // 0.0.0.0
      {"http://[::1]:8080", {}},         {"http://127.0.0.1:9000", {0}},
      {"http://[::1]:7000", {1003}},     {"http://localhost:7000", {1003}},
      {"http://127.0.0.1:7000", {}},     {"http://127.0.0.1:6000", {1004}},  // :: takes IPv4 too
      {"http://[::1]:6000", {1004}},     {"http://127.0.0.1:5000", {1005}},
      {"http://127.0.0.1", {}},  // port 80
      {"http://127.0.0.2:7777", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(owners(c.url), c.owners) << c.url;
}

TEST(Listener, SpeaksOnlyForLoopbackHosts) {
  for (const char* url : {"http://10.0.0.1:7777", "http://example.com:7777",
                          "http://[2001:db8::1]:7777", "http://0.0.0.0:7777", "file:///tmp",
                          "http://127.0.0.1:99999", "http://127.0.0.1:77x", "http://[::1:7777"}) {
    EXPECT_FALSE(loopback_endpoint(url).has_value()) << url;
  }
  // The host matches whatever its case, the port comes from the scheme when none is given, and
  // localhost yields two addresses.
  const auto endpoint = loopback_endpoint("https://LOCALHOST/x");
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->port, 443);
  EXPECT_EQ(endpoint->addresses.size(), 2u);
}

TEST(Listener, TellsThePersonsOwnRootsAForeignOneNobodyAndUnknown) {
  if (htonl(1) == 1) GTEST_SKIP() << "the fixtures are as a little-endian kernel writes them";
  testing::TempHome home;
  const auto net = home.dir() / "net";
  testing::write_file(net / "tcp", TCP);
  testing::write_file(net / "tcp6", TCP6);
  using Kind = ListenerCheck::Kind;
  struct Case {
    const char* url;
    // The uid on whose behalf the check is made; a listener owned by it or by root counts as Own.
    unsigned me;
    Kind kind;
    // Holds the owner's uid only for Foreign. The other kinds expect 0, even where the listener
    // belongs to uid 1000 or 1004.
    unsigned uid;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7777", 1000, Kind::Own, 0},
      {"http://127.0.0.1:7777", 1001, Kind::Foreign, 1000},
      {"http://127.0.0.1:9000", 1001, Kind::Own, 0},  // root's
      {"http://localhost:6000", 1004, Kind::Own, 0},
      {"http://localhost:6000", 1000, Kind::Foreign, 1004},
      {"http://127.0.0.1:1234", 1000, Kind::Nobody, 0},
  };
  for (const Case& c : cases) {
    // The optional is dereferenced unchecked, so each URL in the table must be a valid loopback
    // one.
    const ListenerCheck got = check_listener(*loopback_endpoint(c.url), c.me, net.string());
    EXPECT_EQ(got.kind, c.kind) << c.url << " as " << c.me;
    EXPECT_EQ(got.uid, c.uid) << c.url << " as " << c.me;
  }
  // A directory without tables gives Unknown and not Nobody: Nobody needs tables that could be
  // read and hold no match.
  EXPECT_EQ(check_listener(*loopback_endpoint("http://127.0.0.1:7777"), 1001,
                           (home.dir() / "none").string())
                .kind,
            Kind::Unknown);
  // This overload gets no table directory, but the host is not loopback, so the answer does not
  // depend on what listens on the test machine.
  EXPECT_EQ(check_daemon_listener("http://example.com:7777").kind, Kind::Unknown);
}

TEST(Listener, NamesTheUserOrSaysTheNumber) {
  EXPECT_EQ(user_name(0), "root");
  // A uid no account has.
  unsigned free_uid = 4000000000u;
  while (::getpwuid(free_uid) != nullptr) ++free_uid;
  // With no account to name, the result is the uid in decimal.
  EXPECT_EQ(user_name(free_uid), std::to_string(free_uid));
}

}  // namespace
}  // namespace halvern
