/*
 * Answers the page's commands: the name is checked, the JSON arguments are decoded, the matching
 * operation runs, and its result or failure goes back as JSON text. An unknown name is turned away
 * before its arguments are parsed. Bad arguments are rejected before an install starts or an
 * address is opened. An exception thrown while a command runs becomes a Rejected reply.
 */
#include "manage/commands.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_text.h"
#include "base/version.h"
#include "manage/binary.h"
#include "manage/install.h"

namespace halvern {
namespace {

using nlohmann::json;

CommandReply resolved(const json& value) {
  return {CommandReply::Kind::Resolved, to_json_text(value)};
}
CommandReply rejected(const std::string& text) {
  return {CommandReply::Kind::Rejected, to_json_text(text)};
}

CommandReply from_outcome(const Outcome& outcome) {
  // The text is sent as a JSON string either way, so only the kind tells success from failure.
  return outcome.ok ? resolved(outcome.text) : rejected(outcome.text);
}

std::string invalid_args(std::string_view argument, std::string_view command,
                         const std::string& reason) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + reason;
}

// How a JSON value that is not of the expected kind is described in a rejection.
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + to_json_text(value) + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + to_json_text(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + to_json_text(value) + "`";
    case json::value_t::string:
      // The JSON form brings its own double quotes, so no backticks are added.
      return "string " + to_json_text(value);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// An empty `error` means the argument was accepted, with or without a port; callers must test it
// before they use `port`.
struct PortResult {
  std::optional<std::uint16_t> port;
  std::string error;
};

// Absent or null is no port; a JSON integer in 0..65535 is the port; a float, even 7777.0, is
// not an integer and is refused like any other kind.
PortResult decode_port(const json& args) {
  const auto found = args.find("port");
  if (found == args.end() || found->is_null()) return {};
  const json& value = *found;
  // The parser stores integers without a minus sign as unsigned, so 70000 is refused here and -1
  // in the signed branch. This test comes first because is_number_integer also holds for unsigned
  // values.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Compared at 64 bits before narrowing: a cast done first would turn 65537 into port 1.
    if (n <= std::numeric_limits<std::uint16_t>::max()) return {static_cast<std::uint16_t>(n), {}};
    return {std::nullopt, "invalid value: " + unexpected(value) + ", expected u16"};
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint16_t>::max())
      return {static_cast<std::uint16_t>(n), {}};
    return {std::nullopt, "invalid value: " + unexpected(value) + ", expected u16"};
  }
  return {std::nullopt, "invalid type: " + unexpected(value) + ", expected u16"};
}

// The arguments as the commands read them. Text the JSON reader refuses is not taken for an
// empty object: `refused` holds the reader's reason, and a command that reads an argument rejects
// the call with it. JSON that is not an object carries no members.
struct Args {
  json members = json::object();
  std::optional<std::string> refused;
};

Args read_args(std::string_view text) {
  Args args;
  try {
    // Empty text is a parse error too, so it sets `refused` rather than counting as no arguments.
    json value = json::parse(text);
    if (value.is_object()) args.members = std::move(value);
  } catch (const json::exception& e) {
    // what() starts with the library's "[json.exception.<kind>.<id>] " tag; the rest is the reason.
    std::string_view reason = e.what();
    if (const auto tag_end = reason.find("] ");
        !reason.empty() && reason.front() == '[' && tag_end != std::string_view::npos) {
      // Skips the bracket and the space, so "[json.exception.parse_error.101] parse error at"
      // keeps the part from "parse error" on.
      reason.remove_prefix(tag_end + 2);
    }
    // Copied, because the view points into the exception's own text, which is gone once the
    // handler ends.
    args.refused = std::string(reason);
  }
  return args;
}

CommandReply install_command(std::string_view name, const Args& args, const Environment& env) {
  // Must come before decode_port: after a parse failure `members` is still empty, and the install
  // would run as if no port had been asked for.
  if (args.refused) return rejected(invalid_args("port", name, *args.refused));
  const PortResult port = decode_port(args.members);
  if (!port.error.empty()) return rejected(invalid_args("port", name, port.error));
  return from_outcome(install_daemon(port.port, env));
}

CommandReply open_url_command(std::string_view name, const Args& args, const UrlOpener& open_url) {
  if (args.refused) return rejected(invalid_args("url", name, *args.refused));
  const auto found = args.members.find("url");
  // Unlike the port, the address is required: a missing member is refused here, and null by the
  // type check below.
  if (found == args.members.end()) {
    return rejected(invalid_args("url", name, "missing field `url`"));
  }
  if (!found->is_string()) {
    return rejected(
        invalid_args("url", name, "invalid type: " + unexpected(*found) + ", expected a string"));
  }
  const std::optional<std::string> error = open_url(found->get<std::string>());
  if (error) return rejected(*error);
  // Success has no value to report, so the page gets JSON null.
  return resolved(nullptr);
}

CommandReply run_command(std::string_view name, std::string_view args_json,
                         const UrlOpener& open_url, const Environment& env) {
  static constexpr std::string_view known[] = {"app_info",       "daemon_bundled", "install_daemon",
                                               "restart_daemon", "upgrade_daemon", "open_url"};
  // The empty braces give the default reply, NotHandled with no text. A new command must be added
  // both to `known` and to the branches below: left out of the list it is never reached, and
  // without a branch it falls through to open_url_command.
  if (std::find(std::begin(known), std::end(known), name) == std::end(known)) return {};

  // A parse failure is only noted here. Commands that take no arguments run regardless of it.
  const Args args = read_args(args_json);

  if (name == "app_info") {
    return resolved(json{{"version", APP_VERSION}, {"min_daemon", MIN_DAEMON}});
  }
  if (name == "daemon_bundled") return resolved(sidecar_path().has_value());
  if (name == "install_daemon") return install_command(name, args, env);
  if (name == "restart_daemon") return from_outcome(restart_daemon(env));
  if (name == "upgrade_daemon") return from_outcome(upgrade_daemon(env));
  return open_url_command(name, args, open_url);
}

}  // namespace

CommandReply dispatch_command(std::string_view name, std::string_view args_json,
                              const UrlOpener& open_url, const Environment& env) {
  try {
    // The reply's JSON text is also built inside this try, so an exception from that step ends as
    // a rejection too.
    return run_command(name, args_json, open_url, env);
  } catch (const std::exception& e) {
    return rejected(e.what());
  } catch (...) {
    return rejected("unexpected error");
  }
}

}  // namespace halvern
