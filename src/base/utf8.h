#pragma once

#include <string>
#include <string_view>

namespace halvern {

/// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
/// `s` decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
/// `s` without leading and trailing Unicode White_Space; `s` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace halvern
