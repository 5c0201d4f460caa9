#pragma once

#include <optional>
#include <string>

namespace halvern::shell {

/// Hands `url` unchanged to the system's default handler (the browser for web addresses): opening
/// whatever the page or the relay names is the job, so no scheme is filtered here. Nothing on
/// success, else an error text. UI thread only.
std::optional<std::string> open_external(const std::string& url);

}  // namespace halvern::shell
