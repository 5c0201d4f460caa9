#pragma once

#include <optional>
#include <string>

namespace halvern::shell {

/// Hands `url` to the system's default handler (the browser for web addresses). Only http, https
/// and mailto addresses are handed on: the text may come from the daemon or the relay, and other
/// schemes could start arbitrary local handlers. Nothing on success, else an error text.
/// UI thread only.
std::optional<std::string> open_external(const std::string& url);

}  // namespace halvern::shell
