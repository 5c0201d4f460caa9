#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "daemon/decode.h"

namespace {

using nlohmann::json;
using namespace halvern;

void check(bool ok) {
  if (!ok) std::abort();
}

// A value the reader produced must agree with nlohmann's own tree of the same text. Listed keys
// are unique once the reader accepted, so the tree's last-one-wins lookup sees the same value.
std::optional<std::string> opt_text(const json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return std::nullopt;
  return obj[key].get<std::string>();
}

void check_state(const State& s, const json& j) {
  check(j.is_object() && j.at("enrolled").get<bool>() == s.enrolled);
  check(s.version == opt_text(j, "version"));
  check(s.machine.has_value() == (j.contains("machine") && !j["machine"].is_null()));
  if (s.machine) {
    check(s.machine->name == j["machine"].at("name").get<std::string>());
    check(s.machine->relay_url == opt_text(j["machine"], "relay_url"));
  }
  check(s.link.has_value() == (j.contains("link") && !j["link"].is_null()));
  if (s.link) check(s.link->connected == j["link"].at("connected").get<bool>());
}

void check_harnesses(const std::vector<Harness>& list, const json& j) {
  const json& arr = j.at("harnesses");
  check(arr.is_array() && arr.size() == list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& e = arr[i];
    check(list[i].name == e.at("name").get<std::string>());
    check(list[i].unread == (e.contains("unread") ? e["unread"].get<std::uint64_t>() : 0));
    check(e.contains("unread") ? e["unread"].is_number_unsigned() : true);
    check(list[i].process.has_value() == (e.contains("process") && !e["process"].is_null()));
    if (list[i].process)
      check(list[i].process->state == e["process"].at("state").get<std::string>());
  }
}

void check_connect(const Connect& c, const json& j) {
  check(j.is_object());
  check(c.auto_ == (j.contains("auto") ? j["auto"].get<bool>() : false));
  const std::size_t n = j.contains("harnesses") ? j["harnesses"].size() : 0;
  check(c.harnesses.size() == n);
  for (std::size_t i = 0; i < n; ++i) {
    const json& e = j["harnesses"][i];
    check(c.harnesses[i].detected == (e.contains("detected") ? e["detected"].get<bool>() : false));
    check(c.harnesses[i].state == (e.contains("state") ? e["state"].get<std::string>() : ""));
  }
}

void check_machine_file(const MachineFile& m, const json& j) {
  check(j.is_object() && m.relay_url == opt_text(j, "relay_url"));
}

}  // namespace

// Every reply body goes through all four readers: none may crash, leak or read out of bounds,
// whatever the bytes, and whatever they accept must match a plain parse of the same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto state = decode_state(body);
  const auto harnesses = decode_harnesses(body);
  const auto connect = decode_connect(body);
  const auto machine = decode_machine_file(body);

  if (state || harnesses || connect || machine) {
    const json tree = json::parse(body);  // throws, and so fails the run, on text we accepted
    if (state) check_state(*state, tree);
    if (harnesses) check_harnesses(*harnesses, tree);
    if (connect) check_connect(*connect, tree);
    if (machine) check_machine_file(*machine, tree);
  }

  // Only JSON white space may follow the value; nothing else can ever close a reply.
  std::string padded(body);
  padded += " \t\r\n";
  check(decode_state(padded) == state);
  check(decode_connect(padded) == connect);
  check(decode_machine_file(padded) == machine);
  padded += "x";
  check(!decode_state(padded) && !decode_harnesses(padded) && !decode_connect(padded) &&
        !decode_machine_file(padded));
  return 0;
}
