/*
 * Looks up the relay's base URL in the machine file under the home directory; a missing home, an
 * unreadable or malformed file, or an absent URL each lead to the caller's default.
 */
#include "daemon/machine.h"

#include <filesystem>
#include <optional>

#include "base/file_read.h"
#include "base/home.h"
#include "daemon/decode.h"

namespace halvern {

std::string relay_url(std::string_view default_relay) {
  const std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::string(default_relay);
  const std::optional<std::string> text = read_small_file(*home / ".halvern" / "machine.json");
  if (!text) return std::string(default_relay);
  std::optional<MachineFile> machine = decode_machine_file(*text);
  if (!machine || !machine->relay_url) return std::string(default_relay);
  // The decoded record is local, so its string can be moved out.
  return std::move(*machine->relay_url);
}

std::string account_view_url(std::string_view default_relay) {
  return relay_url(default_relay) + "/";
}

}  // namespace halvern
