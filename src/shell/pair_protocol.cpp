/*
 * Turns the pair's messages into lines of JSON and back, and cuts the incoming byte stream into
 * those lines. Bytes go through LineReader::feed, and each line it returns can be given to a parse
 * function. Parsing first checks for an object with a string "type", then for the fields of that
 * type. Whatever fails a check becomes nullopt, not an exception, so a malformed line costs only
 * itself. LineReader alone keeps state between calls; the encoders and parsers work on their
 * arguments only.
 */
#include "shell/pair_protocol.h"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/json_text.h"

namespace halvern::shell::pair {
namespace {

using nlohmann::json;

std::string line_of(json value) { return to_json_text(value) + '\n'; }

// The object in `line`, or a discarded value for anything else.
json object_of(std::string_view line) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // takes the same way out as `[]` or `{"type":1}`.
  json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) {
    return json(json::value_t::discarded);
  }
  return value;
}

// The parser marks only whole numbers from 0 up as unsigned, so -1, 1.0 and "1" all give no id.
std::optional<std::uint64_t> id_of(const json& message) {
  const auto it = message.find("id");
  if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::string encode(const TrayMessage& message) {
  const Open& open = std::get<Open>(message);
  json line = {{"type", "open"}, {"id", open.id}, {"url", open.daemon_url}};
  // Left out when empty: parse_tray_message reads a missing token as an empty one, so the message
  // survives the round trip.
  if (!open.activation_token.empty()) line["activation_token"] = open.activation_token;
  return line_of(std::move(line));
}

std::string encode(const WindowMessage& message) {
  return std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Hello>) {
          return line_of({{"type", "hello"}, {"protocol", m.protocol}, {"version", m.version}});
        } else if constexpr (std::is_same_v<M, Opened>) {
          return line_of({{"type", "opened"}, {"id", m.id}});
        } else if constexpr (std::is_same_v<M, Idle>) {
          return line_of({{"type", "idle"}});
        } else if constexpr (std::is_same_v<M, Busy>) {
          return line_of({{"type", "busy"}, {"busy", m.busy}});
        } else if constexpr (std::is_same_v<M, Closed>) {
          return line_of({{"type", "closed"}});
        } else {
          // A new alternative in WindowMessage stops the build here until it has a branch, where
          // it would otherwise go out as "quit".
          static_assert(std::is_same_v<M, Quit>);
          return line_of({{"type", "quit"}});
        }
      },
      message);
}

std::optional<TrayMessage> parse_tray_message(std::string_view line) {
  const json message = object_of(line);
  // The discarded test has to come first: indexing "type" on a const value is only defined when
  // the key is there, which object_of has made sure of.
  if (message.is_discarded() || message["type"] != "open") return std::nullopt;
  const auto id = id_of(message);
  const auto url = message.find("url");
  if (!id || url == message.end() || !url->is_string()) return std::nullopt;
  Open open{*id, url->get<std::string>(), {}};
  // A token of another kind is no token: the open still shows, as without one.
  const auto token = message.find("activation_token");
  if (token != message.end() && token->is_string())
    open.activation_token = token->get<std::string>();
  return open;
}

std::optional<WindowMessage> parse_window_message(std::string_view line) {
  const json message = object_of(line);
  if (message.is_discarded()) return std::nullopt;
  const std::string type = message["type"].get<std::string>();
  if (type == "hello") {
    const auto protocol = message.find("protocol");
    const auto version = message.find("version");
    if (protocol == message.end() || !protocol->is_number_integer() || version == message.end() ||
        !version->is_string()) {
      return std::nullopt;
    }
    // A number beyond int is no protocol of ours; saturate so it still reads as a mismatch.
    const auto number = protocol->get<std::int64_t>();
    // A bare cast could wrap onto a valid number: 4294967297 would become 1, equal to PROTOCOL.
    // Here it becomes -1.
    const int narrowed = number > 1'000'000 || number < -1'000'000 ? -1 : static_cast<int>(number);
    return Hello{narrowed, version->get<std::string>()};
  }
  if (type == "opened") {
    if (const auto id = id_of(message)) return Opened{*id};
    return std::nullopt;
  }
  if (type == "busy") {
    const auto busy = message.find("busy");
    if (busy == message.end() || !busy->is_boolean()) return std::nullopt;
    return Busy{busy->get<bool>()};
  }
  if (type == "idle") return Idle{};
  if (type == "closed") return Closed{};
  if (type == "quit") return Quit{};
  return std::nullopt;
}

// An unfinished line waits in `partial_` for the next call: "ab" returns nothing, then "c\nd"
// returns "abc" and keeps "d".
std::vector<std::string> LineReader::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!skipping_) {
      // Checked before appending, so `partial_` never grows past MAX_LINE even if no line feed
      // ever comes. A line of exactly 65536 bytes still passes.
      if (partial_.size() + piece.size() > MAX_LINE) {
        partial_.clear();
        skipping_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    if (!skipping_) lines.push_back(std::move(partial_));
    // A moved-from string has no promised content, so it is emptied before the next line is
    // gathered.
    partial_.clear();
    skipping_ = false;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace halvern::shell::pair
