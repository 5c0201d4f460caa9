#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/records.h"

namespace halvern {

/// One entry of the tray menu as plain data; the Qt shell turns a list of these into a QMenu.
struct MenuItem {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = false;
  bool operator==(const MenuItem&) const = default;
};

// Every text the daemon wrote (names, relay, version, process state) appears as `one_line`
// (base/utf8.h) makes it: one line, bounded, its bidi controls unable to reach the text after it.

/// The one-line status, also the tray tooltip.
std::string summary(const std::optional<State>& state);
/// "app v0.2.0 · daemon v…" or "… · daemon not running".
std::string versions_line(const std::optional<State>& state);
/// One harness: name, process state, unread count.
std::string harness_line(const Harness& harness);
/// The line on harness connections; only for a report that is present.
std::string connect_line(const Connect& connect);
/// The whole menu, in display order, separators included.
std::vector<MenuItem> menu_items(const std::optional<State>& state,
                                 const std::vector<Harness>& harnesses,
                                 const std::optional<Connect>& connect);

/// Everything the tray shows: its menu and its tooltip.
struct TrayView {
  std::vector<MenuItem> items;
  std::string tooltip;
  bool operator==(const TrayView&) const = default;
};

/// The menu (`menu_items`) and the tooltip (`summary`) for one poll's answers.
TrayView tray_view(const std::optional<State>& state, const std::vector<Harness>& harnesses,
                   const std::optional<Connect>& connect);

/// A length-prefixed encoding of the whole view: equal keys exactly when the views are equal.
std::string menu_fingerprint(const TrayView& view);

}  // namespace halvern
