#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The line protocol between halvern-tray and the window program it starts: the tray writes to the
// child's standard input, the window to its standard output. Every line is one JSON object with a
// "type"; anything else is ignored. End of the window's input asks it to end: it hides at once,
// lets the commands in flight answer, then exits.
namespace halvern::shell::pair {

/// Bumped whenever a message changes meaning. The tray drives a window program of any version
/// that speaks its number; one of another number means the tray itself was upgraded underneath
/// it, and it starts itself again.
inline constexpr int PROTOCOL = 1;
/// The longest line either side reads; a longer one is dropped whole.
inline constexpr std::size_t MAX_LINE = 64 * 1024;

/// Window → tray, first line: who is speaking.
struct Hello {
  int protocol = PROTOCOL;
  std::string version;
  bool operator==(const Hello&) const = default;
};
/// Tray → window: show the machine page for `daemon_url`; acknowledged by Opened with `id`.
struct Open {
  std::uint64_t id = 0;
  std::string daemon_url;
  /// The token the request to open came with, which lets the window take the keyboard from
  /// another program's: an xdg-activation token on Wayland, a startup notification id on X11.
  /// Empty for none. Optional on the line, so a window program of the same protocol that does
  /// not know it opens as before, and an open without one reads as empty.
  std::string activation_token;
  bool operator==(const Open&) const = default;
};
/// Window → tray: the Open with `id` is being shown.
struct Opened {
  std::uint64_t id = 0;
  bool operator==(const Opened&) const = default;
};
/// Window → tray: hidden for its linger time with no command in flight; the tray may end it.
struct Idle {
  bool operator==(const Idle&) const = default;
};
/// Window → tray: page commands are in flight (true) or the last one has answered (false).
struct Busy {
  bool busy = false;
  bool operator==(const Busy&) const = default;
};
/// Window → tray: the person closed the window.
struct Closed {
  bool operator==(const Closed&) const = default;
};
/// Window → tray: the person chose Quit in the window.
struct Quit {
  bool operator==(const Quit&) const = default;
};

using TrayMessage = std::variant<Open>;
using WindowMessage = std::variant<Hello, Opened, Idle, Busy, Closed, Quit>;

/// This build's Hello: PROTOCOL and the app's version. Defined on its own (pair_identity.cpp), so
/// that tests can link programs that speak as another build would.
Hello this_build();

/// One line of JSON, line feed included.
std::string encode(const TrayMessage& message);
std::string encode(const WindowMessage& message);

/// The message in one line (without its line feed); nothing for anything that is not exactly one
/// known message.
std::optional<TrayMessage> parse_tray_message(std::string_view line);
std::optional<WindowMessage> parse_window_message(std::string_view line);

/// Cuts a byte stream into lines of at most MAX_LINE bytes. A longer line is dropped together with
/// the rest of it up to its line feed, so its tail can never pass for a message.
class LineReader {
 public:
  /// Takes the next bytes and returns the lines they complete, without their line feeds.
  std::vector<std::string> feed(std::string_view bytes);

 private:
  std::string partial_;
  bool skipping_ = false;
};

}  // namespace halvern::shell::pair
