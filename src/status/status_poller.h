#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "menu/content.h"

namespace halvern {

class DaemonClient;

/// One poll cycle's asking and comparing: the state, then (only when it came back) the harnesses
/// and the connection report. When the view's key differs from `last_fingerprint` it takes the
/// new key and returns the new view; otherwise nothing.
std::optional<TrayView> poll_cycle(DaemonClient& client, std::string& last_fingerprint);

/// Keeps the tray in step with the daemon: every cycle asks for the state (and, only while that
/// answers, the harnesses and the connection report), and when the view's key changed hands the
/// new view to the sink. The sink runs on the poller's thread; the shell's sink
/// carries the data to the UI thread.
class StatusPoller {
 public:
  /// `view`: the new view, or nothing from a cycle asked for by refresh_now() that found the view
  /// unchanged. `refreshes`: how many refresh_now() calls had been made when the cycle began, so
  /// that a caller knows which cycle ran after its call.
  using Sink = std::function<void(std::optional<TrayView> view, std::uint64_t refreshes)>;

  /// Starts the poller thread; the first cycle runs at once. `pause` is 5 s unless a test asks
  /// otherwise.
  explicit StatusPoller(Sink sink, std::chrono::milliseconds pause = std::chrono::seconds(5));
  /// Requests stop (ending a pause at once) and joins the thread.
  ~StatusPoller();
  StatusPoller(const StatusPoller&) = delete;
  StatusPoller& operator=(const StatusPoller&) = delete;

  /// Asks for a cycle now: the pause ends at once (a cycle in flight finishes first), and the
  /// first cycle that begins after this call calls the sink, changed or not, with `refreshes` at
  /// least the number returned. Any thread.
  std::uint64_t refresh_now();
  /// Ends the current pause, abandons a request in flight and ends the thread; does not wait.
  void request_stop();

 private:
  struct Wake {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::uint64_t refreshes = 0;
  };
  static void run(std::stop_token stop, const Sink& sink, std::chrono::milliseconds pause,
                  Wake& wake);

  Wake wake_;
  std::jthread thread_;
};

}  // namespace halvern
