#include "status/status_poller.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "daemon/daemon_client.h"

namespace halvern {
namespace {

void run(std::stop_token stop, const StatusPoller::Sink& sink, std::chrono::milliseconds pause) {
  // The stop request also abandons a request in flight, so quitting never waits on a daemon
  // that accepted the connection and went silent.
  DaemonClient client(DaemonClient::Limits{}, stop);
  std::string last_fingerprint = menu_fingerprint(tray_view(std::nullopt, {}, std::nullopt));
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (std::optional<TrayView> view = poll_cycle(client, last_fingerprint)) {
      try {
        sink(std::move(*view));
      } catch (...) {
        // The shell's failure to show a menu is dropped; the same content is not offered again.
      }
    }
    // Only a stop request ends the pause early; the predicate keeps spurious wake-ups waiting.
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, pause, [] { return false; });
  }
}

}  // namespace

std::optional<TrayView> poll_cycle(DaemonClient& client, std::string& last_fingerprint) {
  const std::optional<State> state = client.state();
  std::vector<Harness> harnesses;
  std::optional<Connect> connect;
  if (state) {
    harnesses = client.harnesses();
    connect = client.connect();
  }
  TrayView view = tray_view(state, harnesses, connect);
  std::string fingerprint = menu_fingerprint(view);
  if (fingerprint == last_fingerprint) return std::nullopt;
  last_fingerprint = std::move(fingerprint);
  return view;
}

StatusPoller::StatusPoller(Sink sink, std::chrono::milliseconds pause)
    : thread_([sink = std::move(sink), pause](std::stop_token stop) { run(stop, sink, pause); }) {}

StatusPoller::~StatusPoller() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void StatusPoller::request_stop() { thread_.request_stop(); }

}  // namespace halvern
