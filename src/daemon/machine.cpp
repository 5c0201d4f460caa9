#include "daemon/machine.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/file_read.h"
#include "daemon/decode.h"

namespace halvern {

std::string relay_url(std::string_view default_relay) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path file =
      std::filesystem::path(home ? home : "") / ".halvern" / "machine.json";
  const std::optional<std::string> text = read_small_file(file);
  if (!text) return std::string(default_relay);
  std::optional<MachineFile> machine = decode_machine_file(*text);
  if (!machine || !machine->relay_url) return std::string(default_relay);
  return std::move(*machine->relay_url);
}

std::string account_view_url(std::string_view default_relay) {
  return relay_url(default_relay) + "/";
}

}  // namespace halvern
