#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvern {

/// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
/// `s` decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
/// `s` without leading and trailing Unicode White_Space; `s` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view s);

/// How many characters of a text from outside a menu line shows.
inline constexpr std::size_t ONE_LINE_LIMIT = 64;

/// `s` with no line break or other control character (C0, DEL, C1, U+2028, U+2029): a run of them
/// becomes one space, and nothing at either end. Invalid UTF-8 becomes U+FFFD.
std::string single_line(std::string_view s);
/// `s` (valid UTF-8) as it is when it holds no bidirectional control and no right-to-left letter;
/// otherwise between FSI and PDI, with the controls inside paired so that nothing in it reaches
/// the text after it: a closing control with nothing open to close is dropped, and what is still
/// open at the end is closed.
std::string bidi_isolated(std::string_view s);
/// Text from outside (the daemon, a command line) as a line of the tray shows it: `single_line`,
/// at most `limit` (>= 1) code points (a longer text keeps at most `limit` - 1 and ends in "…",
/// cut between whole characters: UAX #29 grapheme clusters, in every script; only a first
/// character longer than that is cut inside), then `bidi_isolated`.
/// A text that needs none of this comes back byte for byte.
std::string one_line(std::string_view s, std::size_t limit = ONE_LINE_LIMIT);

}  // namespace halvern
