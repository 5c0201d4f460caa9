#pragma once

#include <optional>
#include <string>

#include "base/environment.h"

namespace halvern::shell {

/// Hands `url` unchanged to the system's default handler (the browser for web addresses): opening
/// whatever the page or the relay names is the job, so no scheme is filtered here. On Linux that is
/// `xdg-open URL` (found through PATH in `env`, the URL as its one argument, no shell) started
/// with the environment `env`, stdin and stdout on /dev/null, stderr the app's own and nothing
/// else of ours; on macOS the desktop services. Nothing on success (the handler started), else
/// "could not open <url>". Any thread.
std::optional<std::string> open_external(const std::string& url, const Environment& env);

}  // namespace halvern::shell
