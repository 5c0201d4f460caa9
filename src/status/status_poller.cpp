#include "status/status_poller.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/daemon_client.h"
#include "daemon/listener.h"

namespace halvern {
namespace {

// One line on standard error, in one write so that it does not interleave with other threads'.
void say_foreign(const DaemonClient::ForeignListener& foreign) {
  const std::string line = "halvern-tray: the listener on " + foreign.url + " belongs to user " +
                           user_name(foreign.uid) + " (uid " + std::to_string(foreign.uid) +
                           "), not to you: it is not taken for your daemon and is sent nothing\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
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
    : thread_([this, sink = std::move(sink), pause](std::stop_token stop) {
        run(stop, sink, pause, wake_);
      }) {}

void StatusPoller::run(std::stop_token stop, const Sink& sink, std::chrono::milliseconds pause,
                       Wake& wake) {
  // The stop request also abandons a request in flight, so quitting never waits on a daemon
  // that accepted the connection and went silent.
  DaemonClient client(DaemonClient::Limits{}, stop);
  std::string last_fingerprint = menu_fingerprint(tray_view(std::nullopt, {}, std::nullopt));
  std::uint64_t handed = 0;
  std::uint64_t refreshes = 0;
  std::optional<DaemonClient::ForeignListener> told;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(wake.mutex);
      refreshes = wake.refreshes;
    }
    std::optional<TrayView> view = poll_cycle(client, last_fingerprint);
    // Said once for each listener found in the daemon's place, not on every cycle.
    if (auto foreign = client.foreign_listener(); foreign != told) {
      told = std::move(foreign);
      try {
        if (told) say_foreign(*told);
      } catch (...) {
        // Only allocation can fail; the menu says the daemon is not running either way.
      }
    }
    if (view || refreshes != handed) {
      handed = refreshes;
      try {
        sink(std::move(view), refreshes);
      } catch (...) {
        // The shell's failure to show a menu is dropped; the same content is not offered again.
      }
    }
    // A stop request, or a refresh asked for since this cycle began, ends the pause early.
    std::unique_lock lock(wake.mutex);
    wake.changed.wait_for(lock, stop, pause, [&] { return wake.refreshes != refreshes; });
  }
}

std::uint64_t StatusPoller::refresh_now() {
  std::uint64_t now = 0;
  {
    std::lock_guard lock(wake_.mutex);
    now = ++wake_.refreshes;
  }
  wake_.changed.notify_all();
  return now;
}

StatusPoller::~StatusPoller() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void StatusPoller::request_stop() { thread_.request_stop(); }

}  // namespace halvern
