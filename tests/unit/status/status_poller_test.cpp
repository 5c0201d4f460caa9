/*
 * Runs a real StatusPoller against a fake daemon and checks what it hands to its sink and when.
 * The address file in a temporary HOME leads the poller to the daemon; each cycle asks for the
 * state, and for the harnesses and connect reports only while the state answers. The sink runs on
 * the poller's thread, so what it records is kept under a mutex and read by the test's thread.
 * Tests wait for recorded calls or for further state requests instead of fixed times, and declare
 * whatever the sink uses before the poller, so that it outlives the poller.
 */
#include "status/status_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/fake_daemon.h"
#include "support/menu_print.h"
#include "support/temp_home.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDaemon;
using testing::TempHome;

// Short, so that many cycles fit in a test.
constexpr auto PAUSE = 50ms;

const char* const STATE_BODY =
    R"({"enrolled":true,"machine":{"name":"studio","relay_url":"https://relay.example/"},)"
    R"("link":{"connected":true,"refused":[]},"version":"0.5.0","login":{"status":"done"}})";
const char* const HARNESSES_BODY =
    R"({"harnesses":[{"name":"alpha","unread":2,"process":{"state":"running","pid":7},)"
    R"("last_seen":"2024-05-01T10:00:00Z"},{"name":"beta"}]})";
// Differs from HARNESSES_BODY in alpha's last_seen and beta's added status alone. Neither is part
// of a Harness as expected below, so the menu must not change.
const char* const HARNESSES_BODY_LATER =
    R"({"harnesses":[{"name":"alpha","unread":2,"process":{"state":"running","pid":7},)"
    R"("last_seen":"2024-05-01T10:00:05Z"},{"name":"beta","status":"idle"}]})";
const char* const CONNECT_BODY =
    R"({"auto":true,"harnesses":[{"detected":true,"state":"connected","kind":"k1"},)"
    R"({"detected":true,"state":"new","kind":"k2"}]})";

State expected_state() {
  return State{true, Machine{"studio", "https://relay.example/"}, Link{true}, "0.5.0"};
}
// beta comes with nothing but a name: its unread count falls back to 0 and it has no process.
std::vector<Harness> expected_harnesses() {
  return {Harness{"alpha", 2, Process{"running"}}, Harness{"beta", 0, std::nullopt}};
}
Connect expected_connect() { return Connect{true, {{true, "connected"}, {true, "new"}}}; }

/// Records what the poller hands to the tray.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must live longer than
  // the poller that calls it.
  StatusPoller::Sink sink() {
    return [this](std::optional<TrayView> view, std::uint64_t refreshes) {
      std::lock_guard lock(mutex_);
      if (view) {
        calls_.emplace_back(std::pair(std::move(view->items), std::move(view->tooltip)));
      } else {
        // A call without a view still takes a place in the list, which keeps calls_ and refreshes_
        // at the same length: index i means the same call in both.
        calls_.emplace_back(std::nullopt);
      }
      refreshes_.push_back(refreshes);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::pair<std::vector<MenuItem>, std::string> at(std::size_t i) {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can use it after the lock is gone. Throws when there was no
    // such call or when it brought no view.
    return calls_.at(i).value();
  }
  /// The call handed over no view: the cycle found it unchanged.
  bool unchanged_at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return !calls_.at(i);
  }
  std::uint64_t refreshes_at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return refreshes_.at(i);
  }

 private:
  std::mutex mutex_;
  std::vector<std::optional<std::pair<std::vector<MenuItem>, std::string>>> calls_;
  std::vector<std::uint64_t> refreshes_;
};

void serve_up(FakeDaemon& daemon) {
  daemon.reply("/api/state", 200, STATE_BODY);
  daemon.reply("/api/harnesses", 200, HARNESSES_BODY);
  daemon.reply("/api/connect", 200, CONNECT_BODY);
}

// Waits until the poller has sent at least `more` further state requests: cycles elapsed.
bool cycles_pass(FakeDaemon& daemon, int more) {
  // Counts from now: with 5 requests so far and `more` 3, it waits for the 8th. That request's
  // cycle may still be running, so ask for more cycles than the check strictly needs.
  const int target = daemon.count("/api/state") + more;
  return eventually([&] { return daemon.count("/api/state") >= target; });
}

TEST(StatusPoller, FollowsTheDaemonGoingUpAndDown) {
  TempHome home;
  FakeDaemon daemon;
  home.point_at(daemon.url());
  daemon.reply("/api/state", 503, "<html>starting</html>");
  Recorder recorder;
  StatusPoller poller(recorder.sink(), PAUSE);

  // Down from the start: the startup menu stays, and only the state is asked for.
  ASSERT_TRUE(cycles_pass(daemon, 4));
  // A daemon that is down from the start gives no call at all, not even one with the "Daemon not
  // running" view; that one is for a daemon that goes away later.
  EXPECT_EQ(recorder.size(), 0u);
  EXPECT_EQ(daemon.count("/api/harnesses"), 0);
  EXPECT_EQ(daemon.count("/api/connect"), 0);

  serve_up(daemon);
  ASSERT_TRUE(eventually([&] { return recorder.size() >= 1; }));
  {
    const auto [items, tooltip] = recorder.at(0);
    // Built with menu_items itself, so this checks that the poller read and passed on the right
    // data, not how the menu is laid out.
    EXPECT_EQ(items, menu_items(expected_state(), expected_harnesses(), expected_connect()));
    EXPECT_EQ(tooltip, "studio \xC2\xB7 linked \xC2\xB7 relay.example");
  }

  // Unchanged answers, and answers that change only in keys the tray does not read.
  ASSERT_TRUE(cycles_pass(daemon, 3));
  daemon.reply("/api/harnesses", 200, HARNESSES_BODY_LATER);
  ASSERT_TRUE(cycles_pass(daemon, 3));
  EXPECT_EQ(recorder.size(), 1u);
  // Shows that the two lists were still being asked for. Otherwise the single call above could
  // just mean that the poller had stopped looking at them.
  EXPECT_GE(daemon.count("/api/harnesses"), 6);
  EXPECT_GE(daemon.count("/api/connect"), 6);

  daemon.reply("/api/state", 503, "<html>gone</html>");
  ASSERT_TRUE(eventually([&] { return recorder.size() >= 2; }));
  {
    const auto [items, tooltip] = recorder.at(1);
    EXPECT_EQ(items, menu_items(std::nullopt, {}, std::nullopt));
    EXPECT_EQ(tooltip, "Daemon not running");
  }
  // Taken after the down view has arrived, so any later request for the lists would raise these
  // counts.
  const int harness_requests = daemon.count("/api/harnesses");
  const int connect_requests = daemon.count("/api/connect");
  ASSERT_TRUE(cycles_pass(daemon, 4));
  EXPECT_EQ(recorder.size(), 2u);
  EXPECT_EQ(daemon.count("/api/harnesses"), harness_requests);
  EXPECT_EQ(daemon.count("/api/connect"), connect_requests);
}

TEST(StatusPoller, ChangedShownContentGivesOneUpdateEach) {
  TempHome home;
  FakeDaemon daemon;
  home.point_at(daemon.url());
  serve_up(daemon);
  Recorder recorder;
  StatusPoller poller(recorder.sink(), PAUSE);

  ASSERT_TRUE(eventually([&] { return recorder.size() >= 1; }));
  daemon.reply("/api/harnesses", 200,
               R"({"harnesses":[{"name":"alpha","unread":3,"process":{"state":"running"}}]})");
  ASSERT_TRUE(eventually([&] { return recorder.size() >= 2; }));
  // Leaves time for a repeated call with the same content to show up before the count is checked.
  ASSERT_TRUE(cycles_pass(daemon, 3));
  EXPECT_EQ(recorder.size(), 2u);
  EXPECT_EQ(
      recorder.at(1).first,
      menu_items(expected_state(), {Harness{"alpha", 3, Process{"running"}}}, expected_connect()));

  // An unreadable harness list while the state answers: the menu loses its harness lines.
  daemon.reply("/api/harnesses", 200, R"({"harnesses":[{"unread":1}]})");
  // The only entry lacks a name. That voids the list but not the cycle: the state and connect
  // lines stay.
  ASSERT_TRUE(eventually([&] { return recorder.size() >= 3; }));
  EXPECT_EQ(recorder.at(2).first, menu_items(expected_state(), {}, expected_connect()));
}

TEST(StatusPoller, ConnectErrorStatusLeavesOutTheConnectLine) {
  TempHome home;
  FakeDaemon daemon;
  home.point_at(daemon.url());
  serve_up(daemon);
  // Replaces the good answer from serve_up before the poller exists; set later, the first view
  // could still carry the connect line.
  daemon.reply("/api/connect", 404, R"({"error":"no connection reports here"})");
  Recorder recorder;
  StatusPoller poller(recorder.sink(), PAUSE);

  ASSERT_TRUE(eventually([&] { return recorder.size() >= 1; }));
  const auto [items, tooltip] = recorder.at(0);
  EXPECT_EQ(items, menu_items(expected_state(), expected_harnesses(), std::nullopt));
  // Checked apart from menu_items, which would hide the error if it produced the line itself.
  for (const MenuItem& item : items) EXPECT_NE(item.id, "connect");
  EXPECT_GE(daemon.count("/api/connect"), 1);
}

TEST(StatusPoller, FollowsAChangedAddressFile) {
  TempHome home;
  FakeDaemon first, second;
  serve_up(first);
  serve_up(second);
  // This state has neither a link nor a relay_url, so the tooltip reads "not linked" and ends
  // without a host.
  second.reply("/api/state", 200,
               R"({"enrolled":true,"machine":{"name":"moved"},"version":"0.5.0"})");
  home.point_at(first.url());
  Recorder recorder;
  StatusPoller poller(recorder.sink(), PAUSE);

  ASSERT_TRUE(eventually([&] { return recorder.size() >= 1; }));
  EXPECT_EQ(recorder.at(0).second, "studio \xC2\xB7 linked \xC2\xB7 relay.example");
  EXPECT_EQ(second.count("/api/state"), 0);

  // The same poller goes on: it has to notice the new address in a later cycle, without being
  // built again.
  home.point_at(second.url());
  ASSERT_TRUE(eventually([&] { return recorder.size() >= 2; }));
  EXPECT_EQ(recorder.at(1).second, "moved \xC2\xB7 not linked");
  EXPECT_GE(second.count("/api/harnesses"), 1);
}

TEST(StatusPoller, FailingSinkIsNotRetriedForTheSameContent) {
  TempHome home;
  FakeDaemon daemon;
  home.point_at(daemon.url());
  serve_up(daemon);
  std::mutex mutex;
  std::vector<std::string> tooltips;
  StatusPoller poller(
      [&](std::optional<TrayView> view, std::uint64_t) {
        std::lock_guard lock(mutex);
        // value() throws before anything is stored if a call brings no view, so only calls with a
        // view are counted.
        tooltips.push_back(view.value().tooltip);
        // The poller has to catch this on its own thread; an exception that leaves a thread's
        // function ends the whole process.
        throw std::runtime_error("tray gone");
      },
      PAUSE);
  const auto calls = [&] {
    std::lock_guard lock(mutex);
    return tooltips.size();
  };

  ASSERT_TRUE(eventually([&] { return calls() >= 1; }));
  ASSERT_TRUE(cycles_pass(daemon, 4));
  EXPECT_EQ(calls(), 1u);

  // The thread lives on and offers the next change.
  daemon.reply("/api/state", 200, R"({"enrolled":false})");
  ASSERT_TRUE(eventually([&] { return calls() >= 2; }));
  // Declared after the poller and so released before the poller is destroyed. A sink waiting for
  // this mutex could otherwise keep the poller's thread from ending.
  std::lock_guard lock(mutex);
  EXPECT_EQ(tooltips.at(1), "Not enrolled \xC2\xB7 daemon v?");
}

TEST(StatusPoller, StopEndsALongPause) {
  TempHome home;
  FakeDaemon daemon;
  home.point_at(daemon.url());
  serve_up(daemon);
  Recorder recorder;
  {
    StatusPoller poller(recorder.sink(), std::chrono::hours(1));
    ASSERT_TRUE(eventually([&] { return recorder.size() >= 1; }));
    // Leaving the scope must not wait out the hour; the test's time limit catches a hang.
  }
  const int requests = daemon.count("/api/state");
  // Only the first cycle ran: ending the pause early must not start another one.
  EXPECT_EQ(requests, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(daemon.count("/api/state"), requests);
}

// After an upgrade the tray must see the daemon as it is now, without waiting out the pause, and
// must know when a cycle begun after it asked has run, changed or not: one already running when
// it asked may have polled the daemon before the upgrade.
TEST(StatusPoller, RefreshNowRunsACycleAtOnceAndSaysSoEvenUnchanged) {
  TempHome home;
  FakeDaemon daemon;
  home.point_at(daemon.url());
  serve_up(daemon);
  Recorder recorder;
  const StatusPoller::Sink record = recorder.sink();
  // The sink needs the poller's address but may run before the constructor has returned. It waits
  // until the address is stored here, and the atomic makes that store visible to the poller's
  // thread.
  std::atomic<StatusPoller*> self = nullptr;
  StatusPoller poller(
      [&](std::optional<TrayView> view, std::uint64_t refreshes) {
        // Read before recording, since the call below adds to the size.
        const bool first = recorder.size() == 0;
        record(std::move(view), refreshes);
        // Without this, each refresh would ask for the next one and the cycles would never stop.
        if (!first) return;
        // Asked for while this cycle still runs.
        while (!self) std::this_thread::yield();
        // Called on the very thread that runs the cycles, so refresh_now may only note the
        // request; waiting for the cycle here would hang.
        self.load()->refresh_now();
      },
      std::chrono::hours(1));
  self = &poller;

  ASSERT_TRUE(eventually([&] { return recorder.size() >= 2; }));
  // The first cycle had begun before the request, so it reports 0 although the request came while
  // it ran. The second began after it and reports 1.
  EXPECT_EQ(recorder.refreshes_at(0), 0u);
  EXPECT_EQ(recorder.refreshes_at(1), 1u);
  EXPECT_TRUE(recorder.unchanged_at(1));
  EXPECT_EQ(daemon.count("/api/state"), 2);

  // From another thread, during the hour's pause; a changed answer is handed over as ever.
  daemon.reply("/api/state", 200, R"({"enrolled":false})");
  // The number returned is the one to wait for: a call that reports 2 or more comes from a cycle
  // begun after this request.
  EXPECT_EQ(poller.refresh_now(), 2u);
  ASSERT_TRUE(eventually([&] { return recorder.size() >= 3; }));
  EXPECT_EQ(recorder.refreshes_at(2), 2u);
  EXPECT_EQ(recorder.at(2).second, "Not enrolled \xC2\xB7 daemon v?");
  // Gives a surplus cycle time to show: after the refresh the poller must go back to its long
  // pause, leaving three calls and three state requests.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.size(), 3u);
  EXPECT_EQ(daemon.count("/api/state"), 3);
}

}  // namespace
}  // namespace halvern
