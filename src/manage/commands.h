#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"

namespace halvern {

/// Hands a URL to the system's opener: nothing on success, else the opener's error text.
using UrlOpener = std::function<std::optional<std::string>(const std::string& url)>;

/// The answer of one page command.
struct CommandReply {
  enum class Kind { NotHandled, Resolved, Rejected };
  Kind kind = Kind::NotHandled;
  /// The resolved or rejected value as JSON text; empty when not handled.
  std::string json;
  bool operator==(const CommandReply&) const = default;
};

/// Runs one page command (`app_info`, `daemon_bundled`, `install_daemon`, `restart_daemon`,
/// `upgrade_daemon`, `open_url`; names compared byte for byte) with its arguments given as JSON
/// text, to completion; a daemon command line runs in the environment `env`. Any other name is
/// NotHandled and nothing runs.
CommandReply dispatch_command(std::string_view name, std::string_view args_json,
                              const UrlOpener& open_url, const Environment& env);

}  // namespace halvern
