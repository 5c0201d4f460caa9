#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace halvern {

/// `value` as compact JSON text. Invalid UTF-8 in a string (an opener's error text, a file name)
/// becomes U+FFFD instead of throwing, so any text can be sent on.
std::string to_json_text(const nlohmann::json& value);

}  // namespace halvern
