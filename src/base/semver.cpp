#include "base/semver.h"

#include <charconv>
#include <cstddef>
#include <system_error>

#include "base/utf8.h"
#include "base/version.h"

namespace halvern {
namespace {

// One version field: an optional single "+", then one or more ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_field(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Semver> parse_semver(std::string_view text) {
  // Bytes that are not UTF-8 could never be part of a readable version, and trimming needs
  // well-formed text, so such input reads as nothing.
  if (!is_valid_utf8(text)) return std::nullopt;
  text = trim_unicode_whitespace(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);

  Semver version{};
  std::size_t index = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (index == version.size()) return std::nullopt;
    const std::optional<std::uint64_t> field = parse_field(text.substr(0, dot));
    if (!field) return std::nullopt;
    version[index++] = *field;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index != version.size()) return std::nullopt;
  return version;
}

bool daemon_too_old(std::optional<std::string_view> version) {
  if (!version) return false;
  const std::optional<Semver> found = parse_semver(*version);
  const std::optional<Semver> oldest = parse_semver(MIN_DAEMON);
  if (!found || !oldest) return false;
  return *found < *oldest;
}

}  // namespace halvern
