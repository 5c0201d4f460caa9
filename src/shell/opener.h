#pragma once

#include <optional>
#include <string>

#include "base/environment.h"

namespace halvern::shell {

/// The refusal of a text that is not a web address: a sentence without the text, which may hold
/// anything.
inline constexpr const char* NOT_WEB_ADDRESS =
    "not opened: only web addresses (http or https, with a host) are opened in the browser";

/// Hands `url` unchanged to the system's default handler, the browser, when it is a web address
/// (`is_web_address`: http or https, a host, no control character or space); anything else (a
/// file, a share, a script, another program's scheme, an empty text) is refused before anything
/// starts, with NOT_WEB_ADDRESS. The page checks its addresses too; this is the one gate every
/// opening passes, the menu's and the page's alike. On Linux that is
/// `xdg-open URL` (found through PATH in `env`, the URL as its one argument, no shell) started
/// with the environment `env`, stdin and stdout on /dev/null, stderr the app's own and nothing
/// else of ours; on macOS the desktop services. Nothing on success (the handler started), else
/// "could not open <url>". Any thread.
std::optional<std::string> open_external(const std::string& url, const Environment& env);

}  // namespace halvern::shell
