/*
 * Turns one poll's daemon state, harness list and connection report into plain menu entries and a
 * tooltip, without touching any widget. tray_view builds both from the same state, so the tooltip
 * always equals the text of the first entry. menu_fingerprint then flattens that result into one
 * string for comparison. Nothing is kept between calls, so equal input gives equal output.
 */
#include "menu/content.h"

#include <cstddef>
#include <string_view>

#include "base/semver.h"
#include "base/utf8.h"
#include "base/version.h"

namespace halvern {
namespace {

constexpr std::string_view MIDDLE_DOT_JOIN = " \xC2\xB7 ";

// substr stops at the end of `s`, so a text shorter than the prefix compares unequal and comes
// back whole.
std::string_view without_prefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

// The relay as a person reads it: one http(s) scheme and every trailing slash dropped.
std::string_view relay_shown(std::string_view url) {
  const std::string_view rest = without_prefix(url, "https://");
  url = rest.size() != url.size() ? rest : without_prefix(url, "http://");
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Names come from any program that registers with the daemon, so each daemon text goes through
// one_line here and below.
std::string version_or_unknown(const State& state) {
  return state.version ? one_line(*state.version) : std::string("?");
}

// The view points into the caller's `state` and must not outlive it. It carries the raw version,
// not the one_line form, because it is compared rather than shown.
std::optional<std::string_view> state_version(const std::optional<State>& state) {
  if (!state || !state->version) return std::nullopt;
  return std::string_view(*state->version);
}

MenuItem item(std::string id, std::string text, bool enabled) {
  return MenuItem{MenuItem::Kind::Item, std::move(id), std::move(text), enabled};
}

MenuItem separator() { return MenuItem{MenuItem::Kind::Separator, {}, {}, false}; }

void append_number(std::string& out, std::size_t n) { out += std::to_string(n); }

}  // namespace

std::string summary(const std::optional<State>& state) {
  if (!state) return "Daemon not running";
  std::string out;
  if (!state->enrolled) {
    out.append("Not enrolled")
        .append(MIDDLE_DOT_JOIN)
        .append("daemon v")
        .append(version_or_unknown(*state));
    return out;
  }
  // Each part may be missing on its own: without a machine record the name falls back to "this
  // machine", and a missing link record reads as not linked.
  out.append(state->machine ? one_line(state->machine->name) : "this machine");
  out.append(MIDDLE_DOT_JOIN)
      .append(state->link && state->link->connected ? "linked" : "not linked");
  if (state->machine && state->machine->relay_url) {
    out.append(MIDDLE_DOT_JOIN).append(one_line(relay_shown(*state->machine->relay_url)));
  }
  return out;
}

std::string versions_line(const std::optional<State>& state) {
  std::string out("app v");
  out.append(APP_VERSION).append(MIDDLE_DOT_JOIN);
  if (!state) return out.append("daemon not running");
  return out.append("daemon v").append(version_or_unknown(*state));
}

std::string harness_line(const Harness& harness) {
  std::string out = one_line(harness.name);
  if (harness.process) out.append(" (").append(one_line(harness.process->state)).append(")");
  if (harness.unread != 0) {
    out.append(MIDDLE_DOT_JOIN).append(std::to_string(harness.unread)).append(" unread");
  }
  return out;
}

std::string connect_line(const Connect& connect) {
  std::size_t installed = 0, connected = 0;
  for (const ConnectHarness& row : connect.harnesses) {
    if (row.detected) ++installed;
    if (row.state == "connected") ++connected;
  }
  const std::string_view switch_word = connect.auto_ ? "on" : "off";
  std::string out;
  if (installed == 0) {
    out.append("No harness installed");
  } else {
    append_number(out, connected);
    out.append(" of ");
    append_number(out, installed);
    // The noun follows the installed count, not the connected one: 1 of 3 gives "1 of 3 installed
    // harnesses connected".
    out.append(installed == 1 ? " installed harness connected" : " installed harnesses connected");
  }
  return out.append(MIDDLE_DOT_JOIN).append("automatic connect ").append(switch_word);
}

std::vector<MenuItem> menu_items(const std::optional<State>& state,
                                 const std::vector<Harness>& harnesses,
                                 const std::optional<Connect>& connect) {
  std::vector<MenuItem> items;
  // Ten counts the fixed entries plus the optional upgrade and connect ones. It is only a capacity
  // hint, so the "none" entry may still push the list past it.
  items.reserve(10 + harnesses.size());
  items.push_back(item("summary", summary(state), false));
  items.push_back(item("versions", versions_line(state), false));
  if (daemon_too_old(state_version(state))) {
    std::string text("Upgrade the daemon (this app needs v");
    text.append(MIN_DAEMON).append(" or newer)");
    items.push_back(item("upgrade", std::move(text), true));
  }
  items.push_back(separator());
  // The "h:" prefix keeps harness names apart from the action ids: a harness named "quit" gets
  // "h:quit", which menu_action maps to None.
  for (const Harness& h : harnesses) items.push_back(item("h:" + h.name, harness_line(h), false));
  if (harnesses.empty()) items.push_back(item("none", "No harnesses on this machine", false));
  if (connect) items.push_back(item("connect", connect_line(*connect), false));
  items.push_back(separator());
  items.push_back(item("open", "Open Halvern", true));
  items.push_back(item("browser", "Open the account view in your browser", true));
  items.push_back(separator());
  items.push_back(item("quit", "Quit", true));
  return items;
}

TrayView tray_view(const std::optional<State>& state, const std::vector<Harness>& harnesses,
                   const std::optional<Connect>& connect) {
  return TrayView{menu_items(state, harnesses, connect), summary(state)};
}

// Byte lengths keep neighbouring fields from running together: id "a" with text "bc" gives
// "1:a2:bc", while "ab" with "c" gives "2:ab1:c". A new MenuItem or TrayView field must be added
// here too, or changes to it go unnoticed.
std::string menu_fingerprint(const TrayView& view) {
  std::string key;
  const auto field = [&key](std::string_view text) {
    append_number(key, text.size());
    key += ':';
    key += text;
  };
  append_number(key, view.items.size());
  for (const MenuItem& item : view.items) {
    key += item.kind == MenuItem::Kind::Separator ? 'S' : 'I';
    key += item.enabled ? '+' : '-';
    field(item.id);
    field(item.text);
  }
  key += 'T';
  field(view.tooltip);
  return key;
}

}  // namespace halvern
