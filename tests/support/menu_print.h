/*
 * Lets GoogleTest print menu items and tray views in failed assertions; it finds these overloads
 * by argument-dependent lookup, so they belong in the namespace of their types.
 */
#pragma once

#include <ostream>

#include "menu/content.h"

namespace halvern {

/// Readable menu items in test failure messages.
inline void PrintTo(const MenuItem& item, std::ostream* out) {
  // A separator carrying an id, text or the enabled flag prints as dirty, so the difference from a
  // plain one shows.
  if (item.kind == MenuItem::Kind::Separator) {
    *out << "{separator"
         << (item.id.empty() && item.text.empty() && !item.enabled ? "" : " (dirty)") << "}";
    return;
  }
  *out << "{" << item.id << ", \"" << item.text << "\", " << (item.enabled ? "enabled" : "disabled")
       << "}";
}

inline void PrintTo(const TrayView& view, std::ostream* out) {
  *out << "{[";
  for (const MenuItem& item : view.items) PrintTo(item, out);
  *out << "], \"" << view.tooltip << "\"}";
}

}  // namespace halvern
