#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

/// The machine as the daemon knows it.
struct Machine {
  std::string name;
  std::optional<std::string> relay_url;
  bool operator==(const Machine&) const = default;
};

/// The daemon's link to its relay.
struct Link {
  bool connected = false;
  bool operator==(const Link&) const = default;
};

/// Reply of GET /api/state, as far as the tray reads it.
struct State {
  bool enrolled = false;
  std::optional<Machine> machine;
  std::optional<Link> link;
  std::optional<std::string> version;
  bool operator==(const State&) const = default;
};

/// A harness process that the daemon manages.
struct Process {
  std::string state;
  bool operator==(const Process&) const = default;
};

/// One element of GET /api/harnesses.
struct Harness {
  std::string name;
  std::uint64_t unread = 0;
  std::optional<Process> process;
  bool operator==(const Harness&) const = default;
};

/// One row of the connection report.
struct ConnectHarness {
  bool detected = false;
  std::string state;
  bool operator==(const ConnectHarness&) const = default;
};

/// Reply of GET /api/connect. The JSON key of `auto_` is "auto", a C++ keyword.
struct Connect {
  bool auto_ = false;
  std::vector<ConnectHarness> harnesses;
  bool operator==(const Connect&) const = default;
};

/// The daemon's machine file, ~/.halvern/machine.json, as far as the tray reads it.
struct MachineFile {
  std::optional<std::string> relay_url;
  bool operator==(const MachineFile&) const = default;
};

}  // namespace halvern
