// Runs one daemon-management operation in its own process and prints the result as one JSON
// object, so tests can copy it into a directory of their choosing: what sits beside the running
// executable decides whether a carried daemon and a window program exist.
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "manage/binary.h"
#include "manage/commands.h"
#include "manage/install.h"
#include "manage/process.h"

namespace {

using nlohmann::json;

// The returned words go into the "kind" field of the dispatch reply; a value outside the three
// enumerators gives "?".
const char* kind_name(halvern::CommandReply::Kind kind) {
  switch (kind) {
    case halvern::CommandReply::Kind::NotHandled:
      return "NotHandled";
    case halvern::CommandReply::Kind::Resolved:
      return "Resolved";
    case halvern::CommandReply::Kind::Rejected:
      return "Rejected";
  }
  return "?";
}

// An indent of -1 keeps the object on one line, and the replace handler turns bytes that are not
// UTF-8 into U+FFFD, where the default handler would throw and lose the result.
void print(const json& value) {
  std::cout << value.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "locations") {
    // A path that was not found prints as JSON null, so both keys are present either way.
    const auto shown = [](const auto& found) { return found ? json(found->native()) : json(); };
    print({{"sidecar", shown(halvern::sidecar_path())},
           {"window", shown(halvern::window_program())}});
    return 0;
  }
  if (!args.empty() && args.size() <= 2 && args[0] == "install") {
    std::optional<std::uint16_t> port;
    // Without PORT the optional stays empty, which install_daemon can tell apart from any number.
    if (args.size() == 2) port = static_cast<std::uint16_t>(std::stoul(args[1]));
    const halvern::Outcome outcome =
        halvern::install_daemon(port, halvern::Environment::of_process());
    print({{"ok", outcome.ok}, {"text", outcome.text}});
    // The status is 0 even when ok is false: a failed operation is told by the JSON, and 2 is kept
    // for a bad command line.
    return 0;
  }
  if (args.size() == 3 && args[0] == "dispatch") {
    json opened = json::array();
    // Records each URL instead of opening it, so opened must be printed after the dispatch
    // returns.
    const halvern::UrlOpener opener = [&opened](const std::string& url) {
      opened.push_back(url);
      return std::optional<std::string>();
    };
    const halvern::CommandReply reply =
        halvern::dispatch_command(args[1], args[2], opener, halvern::Environment::of_process());
    print({{"kind", kind_name(reply.kind)}, {"json", reply.json}, {"opened", opened}});
    return 0;
  }
  // At least two arguments keep begin() + 2 within range; "run /bin/sh" alone passes an empty
  // list.
  if (args.size() >= 2 && args[0] == "run") {
    const halvern::Outcome outcome =
        halvern::run_program(args[1], std::vector<std::string>(args.begin() + 2, args.end()),
                             halvern::Environment::of_process());
    print({{"ok", outcome.ok}, {"text", outcome.text}});
    return 0;
  }
  std::cerr << "usage: manage_probe locations | install [PORT] | dispatch NAME ARGS_JSON | run "
               "PROGRAM ARGS...\n";
  return 2;
}
