#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "daemon/records.h"

namespace halvern {

// Strict readers of the daemon's three replies and its machine file. A reply is readable only as a
// whole: any breach of the shape (missing required key, wrong type, a listed key twice, text after
// the value) gives nothing. Keys the records do not list are skipped whatever they hold.

/// Body of GET /api/state.
std::optional<State> decode_state(std::string_view body);
/// Body of GET /api/harnesses: the object's `harnesses` list.
std::optional<std::vector<Harness>> decode_harnesses(std::string_view body);
/// Body of GET /api/connect.
std::optional<Connect> decode_connect(std::string_view body);
/// Text of the machine file, read by the same rules: `relay_url`, when present, must be a text
/// or null.
std::optional<MachineFile> decode_machine_file(std::string_view text);

}  // namespace halvern
