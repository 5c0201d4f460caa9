/*
 * Feeds sequences of application states to a ReopenRule and checks its answer after each report.
 * The first ApplicationActive of a run belongs to the launch and answers false; later ones answer
 * true, even with no other state between them.
 */
#include "tray/reopen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::tray {
namespace {

struct Report {
  // The state reported, and the answer on_state() must give to it.
  Qt::ApplicationState state;
  bool opens;
};

// Each sequence is the application-state reports of one run, from its start.
TEST(ReopenRule, OpensOnEveryActivationButTheLaunchsOwn) {
  struct Case {
    std::string name;
    std::vector<Report> reports;
  };
  // What counts is the first activation, not the first report: Inactive, Hidden, Active, Active
  // must answer false, false, false, true.
  const std::vector<Case> cases = {
      {"launch only", {{Qt::ApplicationActive, false}}},
      {"reopen while active (Qt repeats ApplicationActive)",
       {{Qt::ApplicationActive, false},
        {Qt::ApplicationActive, true},
        {Qt::ApplicationActive, true}}},
      {"reopen after another app took the focus",
       {{Qt::ApplicationActive, false},
        {Qt::ApplicationInactive, false},
        {Qt::ApplicationActive, true}}},
      {"launched in the background, activated later",
       {{Qt::ApplicationInactive, false},
        {Qt::ApplicationHidden, false},
        {Qt::ApplicationActive, false},
        {Qt::ApplicationActive, true}}},
      {"states other than active never open",
       {{Qt::ApplicationActive, false},
        {Qt::ApplicationInactive, false},
        {Qt::ApplicationHidden, false},
        {Qt::ApplicationSuspended, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule remembers the launch's activation, so each run needs a new one.
    ReopenRule rule;
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      EXPECT_EQ(rule.on_state(c.reports[i].state), c.reports[i].opens) << "report " << i;
    }
  }
}

}  // namespace
}  // namespace halvern::tray
