/*
 * Works out which users' sockets would receive a connection to a loopback URL. The URL is reduced
 * to 16-byte addresses and a port, the kernel's TCP tables are scanned for listening sockets that
 * would take that connection, and their owners' uids are compared with the process's own. IPv4
 * addresses are held in the form ::ffff:a.b.c.d throughout, so one comparison serves both tables.
 * A URL or table that cannot be used ends in Unknown, which is kept apart from finding no
 * listener.
 */
#include "daemon/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/file_read.h"

namespace halvern {
namespace {

using Address = std::array<unsigned char, 16>;

// The tables of a machine with many connections run to a few hundred kilobytes.
constexpr std::size_t TABLE_CAP = std::size_t{16} << 20;

Address mapped(const in_addr& v4) {
  Address a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::memcpy(a.data() + 12, &v4, 4);
  return a;
}

bool is_mapped(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

bool is_loopback(const Address& a) {
  if (is_mapped(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The limit of eight digits keeps the value within 32 bits, so the loop cannot overflow. Empty
// text and any character that is not a hex digit give nothing.
std::optional<unsigned> hex_value(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// "0100007F:1E61" (IPv4) or 32 hex digits then the port (IPv6). The kernel prints each 32-bit
// word of the address as the number it is in memory, so writing the number back to memory in
// this machine's byte order gives the address's bytes again.
std::optional<std::pair<Address, std::uint16_t>> local_address(std::string_view field) {
  // On a little-endian machine "0100007F" is read as 0x0100007F and stored as the bytes 7f 00 00
  // 01, which is 127.0.0.1. The port is printed as a plain number, so "1E61" is 7777 with no swap.
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = field.substr(0, colon);
  const auto port = hex_value(field.substr(colon + 1));
  if (!port || *port > 0xffff || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
  Address a{};
  // A lone IPv4 word goes into the last four bytes; four IPv6 words fill the array from its start.
  // The length check above keeps the copies within 16 bytes.
  std::size_t at = hex.size() == 8 ? 12 : 0;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    const auto word = hex_value(hex.substr(i, 8));
    if (!word) return std::nullopt;
    const std::uint32_t w = *word;
    std::memcpy(a.data() + at, &w, 4);
    at += 4;
  }
  if (hex.size() == 8) {
    a[10] = 0xff;
    a[11] = 0xff;
  }
  return std::pair{a, static_cast<std::uint16_t>(*port)};
}

bool takes(const Address& listener, const Address& target) {
  if (listener == target) return true;
  if (listener == Address{}) return true;  // ::, which also takes IPv4 unless IPV6_V6ONLY
  Address any_v4{};
  any_v4[10] = 0xff;
  any_v4[11] = 0xff;
  return listener == any_v4 && is_mapped(target);
}

// The fields are views into `line`, so they are valid only as long as its text. Runs of blanks
// count as one separator, and leading or trailing ones yield no empty field, which keeps the
// column indexes stable.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::optional<LoopbackEndpoint> loopback_endpoint(std::string_view url) {
  std::size_t rest = 0;
  std::uint16_t port = 0;
  if (url.size() >= 7 && equal_ignoring_case(url.substr(0, 7), "http://")) {
    rest = 7;
    port = 80;
  } else if (url.size() >= 8 && equal_ignoring_case(url.substr(0, 8), "https://")) {
    rest = 8;
    port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(rest);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_text;
  // An IPv6 host contains colons itself, so its brackets have to be resolved before a colon can
  // mark the port.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    for (const char c : port_text) {
      // Testing `value` before each multiplication bounds it at 655359, so it cannot wrap however
      // long the text is. The test after the loop catches an excess brought by the last digit, as
      // in 65536.
      if (c < '0' || c > '9' || value > 0xffff) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xffff) return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }

  LoopbackEndpoint endpoint;
  endpoint.port = port;
  // The name may resolve to either family, so a listener on either address matters.
  if (equal_ignoring_case(host, "localhost") || equal_ignoring_case(host, "localhost.")) {
    in_addr v4{};
    v4.s_addr = htonl(INADDR_LOOPBACK);
    Address v6{};
    v6[15] = 1;
    endpoint.addresses = {mapped(v4), v6};
    return endpoint;
  }
  // The C functions below need a terminated string, which a view into the URL is not.
  const std::string text(host);
  in_addr v4{};
  Address v6{};
  // inet_aton takes what resolvers take for IPv4 ("127.1", "0x7f.0.0.1", "2130706433").
  if (::inet_aton(text.c_str(), &v4) != 0) {
    v6 = mapped(v4);
  } else if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) {
    return std::nullopt;
  }
  if (!is_loopback(v6)) return std::nullopt;
  endpoint.addresses = {v6};
  return endpoint;
}

// Owners are listed once per matching socket, so a uid can repeat. The heading line drops out
// because its fourth field is not "0A", and a last line without a line feed is still read.
std::vector<unsigned> listener_owners(std::string_view table, const LoopbackEndpoint& endpoint) {
  std::vector<unsigned> owners;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const std::vector<std::string_view> fields = fields_of(line);
    // Eight fields are the least that make index 7, the uid, valid.
    if (fields.size() < 8 || fields[3] != "0A") continue;  // 0A: LISTEN
    const auto local = local_address(fields[1]);
    if (!local || local->second != endpoint.port) continue;
    const bool matches = std::any_of(endpoint.addresses.begin(), endpoint.addresses.end(),
                                     [&](const Address& a) { return takes(local->first, a); });
    if (!matches) continue;
    unsigned uid = 0;
    bool digits = fields[7].size() <= 9;
    for (const char c : fields[7]) {
      if (c < '0' || c > '9') digits = false;
      uid = uid * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits) owners.push_back(uid);
  }
  return owners;
}

ListenerCheck check_listener(const LoopbackEndpoint& endpoint, unsigned me,
                             const std::string& proc_net) {
  bool read = false;
  std::vector<unsigned> owners;
  for (const char* name : {"/tcp", "/tcp6"}) {
    const auto table = read_small_file(std::filesystem::path(proc_net + name), TABLE_CAP);
    if (!table) continue;
    read = true;
    const std::vector<unsigned> found = listener_owners(*table, endpoint);
    owners.insert(owners.end(), found.begin(), found.end());
  }
  // Must come before the empty test: with no table read, `owners` is empty too and would pass for
  // Nobody.
  if (!read) return {};
  if (owners.empty()) return {ListenerCheck::Kind::Nobody, 0};
  // One foreign owner settles the result even if the person also has a matching listener. The uid
  // reported is the first found, with tcp searched before tcp6.
  for (const unsigned uid : owners) {
    if (uid != me && uid != 0) return {ListenerCheck::Kind::Foreign, uid};
  }
  return {ListenerCheck::Kind::Own, 0};
}

ListenerCheck check_daemon_listener(std::string_view url) {
#ifdef __linux__
  const std::optional<LoopbackEndpoint> endpoint = loopback_endpoint(url);
  if (!endpoint) return {};
  return check_listener(*endpoint, static_cast<unsigned>(::getuid()));
#else
  (void)url;
  return {};
#endif
}

// The strings in `entry` point into `buffer`, so the name is copied into the result before the
// buffer goes. A failed lookup, including one whose record does not fit, falls back to the number.
std::string user_name(unsigned uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace halvern
