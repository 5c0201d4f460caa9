#pragma once

#include <string>
#include <string_view>

namespace halvern {

/// The relay's base URL from $HOME/.halvern/machine.json (`relay_url` when it is a JSON string,
/// used as stored), else `default_relay`, which is also the answer when HOME is not an absolute
/// directory.
std::string relay_url(std::string_view default_relay);

/// The account view's address: the relay URL with one "/" appended.
std::string account_view_url(std::string_view default_relay);

}  // namespace halvern
