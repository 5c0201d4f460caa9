/*
 * Serializes without line breaks (indent -1) and leaves valid non-ASCII text unescaped.
 */
#include "base/json_text.h"

#include <nlohmann/json.hpp>

namespace halvern {

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halvern
