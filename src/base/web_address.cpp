/*
 * Decides whether a text passes as an absolute web address, without changing it. The scheme is
 * tested first, then the bytes of the whole text, and only then is the authority cut out and split
 * into host and port. The pieces are views into the caller's text, and the first failed test
 * answers false.
 */
#include "base/web_address.h"

#include <cstddef>

#include "base/utf8.h"

namespace halvern {
namespace {

// `prefix` must be in lower case, since only `text` is folded, and only its ASCII letters.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// C0 controls and the space, DEL, and C1 controls (U+0080..U+009F, encoded as C2 80..C2 9F).
bool has_control_or_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

bool is_web_address(std::string_view text) {
  std::size_t rest = 0;
  if (starts_with_ignoring_case(text, "https://")) {
    rest = 8;
  } else if (starts_with_ignoring_case(text, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (!is_valid_utf8(text) || has_control_or_space(text)) return false;
  const std::string_view after = text.substr(rest);
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.find('\\') != std::string_view::npos) return false;
  // user:password@ comes before the host, and an IPv6 host is in brackets with colons inside.
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  std::string_view port;
  const std::size_t bracket = host_port.rfind(']');
  const std::size_t colon = host_port.rfind(':');
  // A colon before the last bracket belongs to an IPv6 host: "[::1]" has no port, while "[::1]:80"
  // splits into "[::1]" and "80".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return false;
  // Refuses text between bracket and port, as in "[::1]x:80".
  if (host.front() == '[' && host.back() != ']') return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace halvern
