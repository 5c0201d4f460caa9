#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

/// Where a connection to a loopback URL goes: its addresses in IPv6 form (IPv4 ones as
/// ::ffff:a.b.c.d; "localhost" gives both 127.0.0.1 and ::1) and its port.
struct LoopbackEndpoint {
  std::vector<std::array<unsigned char, 16>> addresses;
  std::uint16_t port = 0;
};

/// The endpoint of an "http://" or "https://" URL whose host is a loopback address (127.0.0.0/8
/// in any form a resolver takes, ::1, ::ffff:127.x.y.z, "localhost"); nothing for any other
/// host, which this check does not speak for.
std::optional<LoopbackEndpoint> loopback_endpoint(std::string_view url);

/// Who listens on an endpoint.
struct ListenerCheck {
  enum class Kind {
    Unknown,  // the tables cannot be read (no /proc, as on macOS): nothing is known
    Nobody,   // no listener would take the connection
    Own,      // every listener that would take it is the person's or root's
    Foreign,  // one of them belongs to another user, `uid`
  };
  Kind kind = Kind::Unknown;
  unsigned uid = 0;
};

/// The owners (uid column) of the listening sockets in `table`, the text of /proc/net/tcp or
/// /proc/net/tcp6, that would take a connection to `endpoint`: the same address and port, or the
/// wildcard address (0.0.0.0 for IPv4 endpoints, :: for both) of that port. Lines it cannot read
/// are skipped.
std::vector<unsigned> listener_owners(std::string_view table, const LoopbackEndpoint& endpoint);

/// Whether the listeners on `endpoint` are the person's (`me`) or root's, read from
/// `proc_net`/tcp and `proc_net`/tcp6 (two reads of small files). Unknown when neither table can
/// be read.
ListenerCheck check_listener(const LoopbackEndpoint& endpoint, unsigned me,
                             const std::string& proc_net = "/proc/net");

/// `check_listener` for `url` and this process's user. Unknown for a URL that is not on a
/// loopback address.
///
/// Only Linux has the tables. On macOS nothing names a socket's owner to an unprivileged
/// program (no /proc; lsof and libproc see only the person's own processes), so the check is
/// Unknown there and the daemon's loopback port is taken on trust, as before: another user's
/// program listening on it while the person's daemon is not running is taken for the daemon.
ListenerCheck check_daemon_listener(std::string_view url);

/// The user name of `uid` (getpwuid_r), or the number itself when it has none.
std::string user_name(unsigned uid);

}  // namespace halvern
