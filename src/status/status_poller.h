#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "menu/content.h"

namespace halvern {

class Poller;

/// What the tray shows after a change: the menu and its tooltip.
struct MenuUpdate {
  std::vector<MenuItem> items;
  std::string tooltip;
};

/// One poll cycle's asking and comparing: the state, then (only when it came back) the harnesses
/// and the connection report. When the menu key differs from `last_fingerprint` it takes the new
/// key and returns the new menu; otherwise nothing.
std::optional<MenuUpdate> poll_cycle(Poller& poller, std::string& last_fingerprint);

/// Keeps the tray in step with the daemon: every cycle asks for the state (and, only while that
/// answers, the harnesses and the connection report), and when the menu fingerprint changed hands
/// the new items and tooltip to the sink. The sink runs on the poller's thread; the shell's sink
/// carries the data to the UI thread.
class StatusPoller {
 public:
  using Sink = std::function<void(std::vector<MenuItem> items, std::string tooltip)>;

  /// Starts the poller thread; the first cycle runs at once. `pause` is 5 s in the product.
  explicit StatusPoller(Sink sink, std::chrono::milliseconds pause = std::chrono::seconds(5));
  /// Requests stop (ending a pause at once) and joins the thread.
  ~StatusPoller();
  StatusPoller(const StatusPoller&) = delete;
  StatusPoller& operator=(const StatusPoller&) = delete;

  /// Ends the current pause, abandons a request in flight and ends the thread; does not wait.
  void request_stop();

 private:
  std::jthread thread_;
};

}  // namespace halvern
