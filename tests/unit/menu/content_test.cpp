/*
 * Builds daemon states, harness lists and connection reports by hand and pins the menu items,
 * status lines, tooltip and fingerprint that come out of them. The early tests fix item order, ids
 * and wording; the middle ones feed in control characters, bidi marks and overlong names, and
 * decode the shown text again to prove that each line closes what it opens. The fingerprint tests
 * then put views through two maps to show that keys are equal exactly when views are. Small
 * builders at the top keep the cases short, and no test changes anything another one reads.
 */
#include "menu/content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/utf8.h"
#include "daemon/decode.h"
#include "support/menu_print.h"

namespace halvern {
namespace {

// Builds a disabled item, the form expected for every line that only informs, harness lines
// included.
MenuItem info(std::string id, std::string text) {
  return {MenuItem::Kind::Item, std::move(id), std::move(text), false};
}
// Builds an enabled item; its id is what a choice by the user is told apart by.
MenuItem action(std::string id, std::string text) {
  return {MenuItem::Kind::Item, std::move(id), std::move(text), true};
}
const MenuItem SEP_ITEM{MenuItem::Kind::Separator, "", "", false};

// The fixed tail every menu ends with.
std::vector<MenuItem> with_tail(std::vector<MenuItem> items) {
  // Adds five entries, so an expected item count is the menu's own lines plus 5.
  items.push_back(SEP_ITEM);
  items.push_back(action("open", "Open Halvern"));
  items.push_back(action("browser", "Open the account view in your browser"));
  items.push_back(SEP_ITEM);
  items.push_back(action("quit", "Quit"));
  return items;
}

// The default version 0.5.0 is newer than the 0.4.3 the app asks for, so no upgrade item appears
// and the first separator stays at index 2. A test that passes an older version shifts every later
// index by one.
State enrolled_state(std::optional<Machine> machine, std::optional<Link> link,
                     std::optional<std::string> version = "0.5.0") {
  return State{true, std::move(machine), std::move(link), std::move(version)};
}

// A missing process and one with an empty state are different inputs: nullopt shows the bare name,
// while "" shows the name followed by "()".
Harness harness(std::string name, std::uint64_t unread = 0,
                std::optional<std::string> process = std::nullopt) {
  Harness h{std::move(name), unread, std::nullopt};
  if (process) h.process = Process{*process};
  return h;
}

ConnectHarness row(bool detected, std::string state) { return {detected, std::move(state)}; }

TEST(MenuItems, StartupMenuWithNothingKnown) {
  // With no state and no report the menu still has its two status lines and the "none" line, but
  // neither an upgrade nor a connect item.
  const std::vector<MenuItem> expected = with_tail({
      info("summary", "Daemon not running"),
      info("versions", "app v0.2.0 \xC2\xB7 daemon not running"),
      SEP_ITEM,
      info("none", "No harnesses on this machine"),
  });
  EXPECT_EQ(menu_items(std::nullopt, {}, std::nullopt), expected);
  EXPECT_EQ(summary(std::nullopt), "Daemon not running");
}

TEST(MenuItems, FullMenuInItemTableOrder) {
  // Version 0.4.2 is below 0.4.3, which brings in the upgrade item between the versions line and
  // the separator. Both connection rows are detected and one is connected, hence "1 of 2".
  const State state =
      enrolled_state(Machine{"studio", "https://relay.example/"}, Link{true}, "0.4.2");
  const std::vector<Harness> harnesses{harness("alpha", 3, "running"), harness("beta")};
  const Connect connect{true, {row(true, "connected"), row(true, "new")}};
  const std::vector<MenuItem> expected = with_tail({
      info("summary", "studio \xC2\xB7 linked \xC2\xB7 relay.example"),
      info("versions", "app v0.2.0 \xC2\xB7 daemon v0.4.2"),
      action("upgrade", "Upgrade the daemon (this app needs v0.4.3 or newer)"),
      SEP_ITEM,
      info("h:alpha", "alpha (running) \xC2\xB7 3 unread"),
      info("h:beta", "beta"),
      info("connect", "1 of 2 installed harnesses connected \xC2\xB7 automatic connect on"),
  });
  EXPECT_EQ(menu_items(state, harnesses, connect), expected);
}

TEST(MenuItems, EmptyHarnessListWithReportShowsNoneThenConnect) {
  // An empty Connect is still a report and earns its own line, whereas nullopt adds none. The
  // count is two status lines, a separator, "none" and "connect", plus the tail's 5, which makes
  // 10.
  const std::vector<MenuItem> items =
      menu_items(enrolled_state(std::nullopt, std::nullopt), {}, Connect{});
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[2], SEP_ITEM);
  EXPECT_EQ(items[3], info("none", "No harnesses on this machine"));
  EXPECT_EQ(items[4], info("connect", "No harness installed \xC2\xB7 automatic connect off"));
  EXPECT_EQ(items[5], SEP_ITEM);
}

TEST(MenuItems, HarnessItemsKeepNamesAndDuplicates) {
  // Ids are "h:" plus the raw name, with nothing escaped or made unique: both "dup" harnesses
  // share the id "h:dup", and "h:x y" becomes "h:h:x y". Order follows the input list. Seven lines
  // of its own plus the tail's 5 give 12.
  const std::vector<MenuItem> items = menu_items(
      enrolled_state(std::nullopt, std::nullopt),
      {harness("dup"), harness("", 0), harness("dup", 1), harness("h:x y")}, std::nullopt);
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[2], SEP_ITEM);
  EXPECT_EQ(items[3], info("h:dup", "dup"));
  EXPECT_EQ(items[4], info("h:", ""));
  EXPECT_EQ(items[5], info("h:dup", "dup \xC2\xB7 1 unread"));
  EXPECT_EQ(items[6], info("h:h:x y", "h:x y"));
  EXPECT_EQ(items[7], SEP_ITEM);
}

// One daemon version, or no state at all, and whether the upgrade item must appear for it.
struct UpgradeCase {
  std::optional<State> state;
  bool shown;
};

TEST(MenuItems, UpgradeItemOnlyForReadableOlderVersion) {
  // The state is not enrolled, so the cases also show that the upgrade item does not depend on
  // enrolment.
  const auto with_version = [](std::optional<std::string> v) {
    return std::optional<State>(State{false, std::nullopt, std::nullopt, std::move(v)});
  };
  // Parts compare as numbers: 0.10.0 is newer than 0.4.3, though as text it would sort before it.
  // A leading "v" is accepted, but two parts or a suffix make the version unreadable, and an
  // unreadable version never offers the upgrade.
  const std::vector<UpgradeCase> cases{
      {with_version("0.4.2"), true},       {with_version("v0.3.99"), true},
      {with_version("0.4.3"), false},      {with_version("0.10.0"), false},
      {with_version("0.4"), false},        {with_version("0.4.2-beta"), false},
      {with_version(std::nullopt), false}, {std::nullopt, false},
  };
  for (const UpgradeCase& c : cases) {
    const std::string label = c.state ? c.state->version.value_or("(no version)") : "(no state)";
    const std::vector<MenuItem> items = menu_items(c.state, {}, std::nullopt);
    if (c.shown) {
      // The size is asserted before indexing. Status lines, upgrade, separator and "none" make 5,
      // and the tail adds 5; without the upgrade item the total is 9 and the separator moves up to
      // index 2.
      ASSERT_EQ(items.size(), 10u) << label;
      EXPECT_EQ(items[2], action("upgrade", "Upgrade the daemon (this app needs v0.4.3 or newer)"))
          << label;
      EXPECT_EQ(items[3], SEP_ITEM) << label;
    } else {
      ASSERT_EQ(items.size(), 9u) << label;
      EXPECT_EQ(items[2], SEP_ITEM) << label;
    }
  }
}

// A state with the two status lines expected for it; the label names the case when a check fails.
struct StateCase {
  const char* label;
  std::optional<State> state;
  std::string summary;
  std::string versions;
};

TEST(StatusLines, SummaryAndVersions) {
  const std::string D = "\xC2\xB7";  // middle dot
  const auto machine = [](std::optional<std::string> relay) {
    return std::optional<Machine>(Machine{"studio", std::move(relay)});
  };
  const std::vector<StateCase> cases{
      {"no state", std::nullopt, "Daemon not running", "app v0.2.0 " + D + " daemon not running"},
      {"not enrolled, no version", State{false, std::nullopt, std::nullopt, std::nullopt},
       "Not enrolled " + D + " daemon v?", "app v0.2.0 " + D + " daemon v?"},
      {"not enrolled with machine", State{false, machine("https://r"), Link{true}, "0.5.1"},
       "Not enrolled " + D + " daemon v0.5.1", "app v0.2.0 " + D + " daemon v0.5.1"},
      {"enrolled, machine and link missing", enrolled_state(std::nullopt, std::nullopt),
       "this machine " + D + " not linked", "app v0.2.0 " + D + " daemon v0.5.0"},
      {"enrolled, machine missing, linked", enrolled_state(std::nullopt, Link{true}),
       "this machine " + D + " linked", "app v0.2.0 " + D + " daemon v0.5.0"},
      {"link present, not connected", enrolled_state(machine(std::nullopt), Link{false}),
       "studio " + D + " not linked", "app v0.2.0 " + D + " daemon v0.5.0"},
      {"enrolled, no version", enrolled_state(machine(std::nullopt), Link{true}, std::nullopt),
       "studio " + D + " linked", "app v0.2.0 " + D + " daemon v?"},
      {"https with two trailing slashes", enrolled_state(machine("https://host//"), Link{true}),
       "studio " + D + " linked " + D + " host", "app v0.2.0 " + D + " daemon v0.5.0"},
      {"http with a trailing slash", enrolled_state(machine("http://host/"), Link{true}),
       "studio " + D + " linked " + D + " host", "app v0.2.0 " + D + " daemon v0.5.0"},
      {"other scheme kept", enrolled_state(machine("ftp://host"), Link{true}),
       "studio " + D + " linked " + D + " ftp://host", "app v0.2.0 " + D + " daemon v0.5.0"},
      {"exactly https://", enrolled_state(machine("https://"), Link{true}),
       "studio " + D + " linked " + D + " ", "app v0.2.0 " + D + " daemon v0.5.0"},
      {"one scheme removed only", enrolled_state(machine("https://http://h/p/"), Link{false}),
       "studio " + D + " not linked " + D + " http://h/p", "app v0.2.0 " + D + " daemon v0.5.0"},
      {"scheme is case-sensitive", enrolled_state(machine("HTTPS://h"), Link{true}),
       "studio " + D + " linked " + D + " HTTPS://h", "app v0.2.0 " + D + " daemon v0.5.0"},
      {"empty machine name", enrolled_state(Machine{"", std::nullopt}, std::nullopt),
       " " + D + " not linked", "app v0.2.0 " + D + " daemon v0.5.0"},
  };
  for (const StateCase& c : cases) {
    EXPECT_EQ(summary(c.state), c.summary) << c.label;
    EXPECT_EQ(versions_line(c.state), c.versions) << c.label;
    // The same strings must reach the menu, so a menu that built its own wording apart from
    // summary and versions_line would fail here.
    const std::vector<MenuItem> items = menu_items(c.state, {}, std::nullopt);
    EXPECT_EQ(items[0], info("summary", c.summary)) << c.label;
    EXPECT_EQ(items[1], info("versions", c.versions)) << c.label;
  }
}

TEST(StatusLines, HarnessLine) {
  const std::string D = "\xC2\xB7";
  // A zero count hides the unread suffix. The largest 64-bit value guards against the count
  // passing through a signed or narrower type on its way to text.
  const std::vector<std::pair<Harness, std::string>> cases{
      {harness("alpha"), "alpha"},
      {harness("alpha", 0, "stopped"), "alpha (stopped)"},
      {harness("alpha", 3), "alpha " + D + " 3 unread"},
      {harness("alpha", 3, "running"), "alpha (running) " + D + " 3 unread"},
      {harness("alpha", 0, ""), "alpha ()"},
      {harness(""), ""},
      {harness("x", std::numeric_limits<std::uint64_t>::max()),
       "x " + D + " 18446744073709551615 unread"},
  };
  for (const auto& [h, line] : cases) EXPECT_EQ(harness_line(h), line) << h.name;
}

TEST(StatusLines, ConnectLine) {
  const std::string D = "\xC2\xB7";
  // The second number counts detected rows and also picks "harness" or "harnesses"; when it is 0
  // the line says that none is installed, whatever the rows' states. The first number counts rows
  // whose state is exactly "connected", so "Connected" and "connected " do not count.
  const std::vector<std::pair<Connect, std::string>> cases{
      {Connect{false, {}}, "No harness installed " + D + " automatic connect off"},
      {Connect{true, {}}, "No harness installed " + D + " automatic connect on"},
      {Connect{false, {row(false, "connected"), row(false, "connected")}},
       "No harness installed " + D + " automatic connect off"},
      {Connect{false, {row(true, "new")}},
       "0 of 1 installed harness connected " + D + " automatic connect off"},
      {Connect{true, {row(true, "connected")}},
       "1 of 1 installed harness connected " + D + " automatic connect on"},
      {Connect{true, {row(true, "connected"), row(true, "declined")}},
       "1 of 2 installed harnesses connected " + D + " automatic connect on"},
      {Connect{false, {row(true, "skipped"), row(false, "connected"), row(false, "connected")}},
       "2 of 1 installed harness connected " + D + " automatic connect off"},
      {Connect{false, {row(true, "Connected"), row(true, "connected "), row(true, "")}},
       "0 of 3 installed harnesses connected " + D + " automatic connect off"},
  };
  for (const auto& [c, line] : cases) EXPECT_EQ(connect_line(c), line);
}

// Bidi controls and marks, as UTF-8.
const std::string FSI = "\xE2\x81\xA8", PDI = "\xE2\x81\xA9", LRI = "\xE2\x81\xA6",
                  RLO = "\xE2\x80\xAE", PDF = "\xE2\x80\xAC", ELLIPSIS = "\xE2\x80\xA6";

// Fails unless `text` is one line whose bidi controls never close more than they opened and leave
// nothing open at its end: so nothing in it reorders the text after it.
void expect_one_closed_line(const std::string& text, const std::string& label) {
  SCOPED_TRACE(label);
  // The decoder below reads continuation bytes without a bounds check, so a cut-off sequence has
  // to be refused first. A failed assertion leaves only this function; the calling test goes on.
  ASSERT_TRUE(is_valid_utf8(text)) << text;
  // Works as a stack with the innermost opener last. An embedding or override is stored as false,
  // because PDF closes those and PDI closes isolates.
  std::vector<bool> open;  // true for an isolate
  std::size_t i = 0;
  // Decodes the code point at i and moves i past it. E2 80 AE has length 3, so the lead byte keeps
  // its low 4 bits, giving 2, and the two continuation bytes extend that to 0x80 and then 0x202E,
  // the right-to-left override.
  const auto next = [&]() -> std::uint32_t {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    std::uint32_t cp = byte(i);
    std::size_t n = cp < 0x80 ? 1 : cp < 0xE0 ? 2 : cp < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    if (n > 1) cp &= 0x3F >> (n - 1);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += n;
    return cp;
  };
  while (i < text.size()) {
    const std::uint32_t cp = next();
    // Covers the C0 and C1 controls, DEL and the two Unicode line and paragraph separators, since
    // one of these could break the line in two.
    EXPECT_FALSE(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
        << "control U+" << std::hex << cp << " in " << text;
    if (cp == 0x202A || cp == 0x202B || cp == 0x202D || cp == 0x202E) open.push_back(false);
    if (cp >= 0x2066 && cp <= 0x2068) open.push_back(true);
    if (cp == 0x202C) {
      // PDF may close only the innermost opener, and only if that is an embedding or override.
      // Inside an isolate it cannot reach an embedding opened outside, so looking at the top of
      // the stack is enough.
      ASSERT_TRUE(!open.empty() && !open.back()) << "PDF with no embedding open: " << text;
      open.pop_back();
    }
    if (cp == 0x2069) {
      // This check is what keeps the loop below from running off an empty stack: it proves that an
      // isolate is there to stop at.
      ASSERT_FALSE(std::find(open.begin(), open.end(), true) == open.end())
          << "PDI with no isolate open: " << text;
      while (!open.back()) open.pop_back();
      open.pop_back();
    }
  }
  EXPECT_TRUE(open.empty()) << "left open: " << text;
}

// A raw name and the text expected in its place; the surrounding words of the line are added by
// the test.
struct HostileName {
  const char* label;
  std::string name;
  std::string shown;
};

// A harness names itself when it registers and the machine's name is whatever the daemon holds:
// each is shown as one bounded line that cannot reorder the menu's own text after it.
TEST(DaemonTexts, HostileNamesShowAsOneBoundedIsolatedLine) {
  const std::string D = " \xC2\xB7 ";
  const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
  // A run of breaks or controls becomes one space and vanishes at either end. The bound is 64
  // characters: 65 become 63 and an ellipsis. A kept bidi control counts as one, so RLO, 62
  // letters and the ellipsis fill the bound, while the isolate around the text and the closers
  // added at its end come on top. Names with bidi controls or right-to-left letters get the
  // isolate; other names stay as they are.
  const std::vector<HostileName> cases{
      {"line feed", "evil\nname", "evil name"},
      {"CRLF as one space", "evil\r\nname", "evil name"},
      {"vertical tab", "evil\vname", "evil name"},
      {"NEL", "evil\xC2\x85name", "evil name"},
      {"line separator", "evil\xE2\x80\xA8name", "evil name"},
      {"paragraph separator and DEL", "evil\xE2\x80\xA9\x7Fname", "evil name"},
      {"breaks at either end", "\r\n\tevil\n", "evil"},
      {"NUL", std::string("evil\0name", 9), "evil name"},
      {"unclosed right-to-left override", "evil" + RLO + "name",
       FSI + "evil" + RLO + "name" + PDF + PDI},
      {"a stray PDI cannot end the isolate early", "a" + PDI + RLO + "b",
       FSI + "a" + RLO + "b" + PDF + PDI},
      {"an unclosed isolate is closed", "a" + LRI + "b", FSI + "a" + LRI + "b" + PDI + PDI},
      {"right-to-left letters", hebrew, FSI + hebrew + PDI},
      {"10,000 characters", std::string(10000, 'x'), std::string(63, 'x') + ELLIPSIS},
      {"one over the bound", std::string(65, 'x'), std::string(63, 'x') + ELLIPSIS},
      {"an override cut off by the bound is closed", RLO + std::string(70, 'x') + PDF,
       FSI + RLO + std::string(62, 'x') + ELLIPSIS + PDF + PDI},
      {"exactly the bound", std::string(64, 'x'), std::string(64, 'x')},
      {"clean, byte for byte", "studio_mac \xC3\xA9 \xF0\x9F\x98\x80 <b>&amp;",
       "studio_mac \xC3\xA9 \xF0\x9F\x98\x80 <b>&amp;"},
  };
  for (const HostileName& c : cases) {
    SCOPED_TRACE(c.label);
    // The same name serves as machine and harness, so both paths into the menu are held to the
    // same result.
    const State state = enrolled_state(Machine{c.name, std::nullopt}, Link{true});
    const TrayView view = tray_view(state, {harness(c.name, 3, "running")}, std::nullopt);
    EXPECT_EQ(view.tooltip, c.shown + D + "linked");
    EXPECT_EQ(view.items[0], info("summary", c.shown + D + "linked"));
    // Only the text is cleaned; the id keeps the raw name byte for byte. Index 3 follows the two
    // status lines and the separator.
    EXPECT_EQ(view.items[3], info("h:" + c.name, c.shown + " (running)" + D + "3 unread"));
    expect_one_closed_line(c.shown, c.label);
    for (const MenuItem& item : view.items) expect_one_closed_line(item.text, c.label);
  }
}

TEST(DaemonTexts, VersionRelayAndProcessStateToo) {
  const std::string D = " \xC2\xB7 ";
  // The explicit lengths keep the embedded NULs, which a plain literal would cut short. The
  // version's NUL turns into a space, and its open override is closed inside an isolate of its
  // own.
  const State state = enrolled_state(Machine{"m", "https://relay\n.example/"}, Link{false},
                                     std::string("0.5.0\0", 6) + RLO);
  const std::vector<MenuItem> items =
      menu_items(state, {harness("h", 0, std::string("run\0ning\r\n", 10))}, std::nullopt);
  EXPECT_EQ(items[0].text, "m" + D + "not linked" + D + "relay .example");
  EXPECT_EQ(items[1].text, "app v0.2.0" + D + "daemon v" + FSI + "0.5.0 " + RLO + PDF + PDI);
  EXPECT_EQ(items[3].text, "h (run ning)");
  const State not_enrolled{false, std::nullopt, std::nullopt, "1\n2"};
  EXPECT_EQ(summary(not_enrolled), "Not enrolled" + D + "daemon v1 2");
}

TEST(Fingerprint, EqualInputsGiveEqualBytes) {
  // Each call builds its inputs afresh, so a key that depended on addresses or on earlier calls
  // would differ between the two.
  const auto make = [] {
    return menu_fingerprint(tray_view(enrolled_state(Machine{"m", "http://r/"}, Link{true}),
                                      {harness("a", 2, "running"), harness("b")},
                                      Connect{true, {row(true, "connected")}}));
  };
  EXPECT_EQ(make(), make());
  EXPECT_EQ(menu_fingerprint(tray_view(std::nullopt, {}, std::nullopt)),
            menu_fingerprint(tray_view(std::nullopt, {}, std::nullopt)));
}

TEST(Fingerprint, ChangesWithWhatTheMenuShows) {
  const State state = enrolled_state(Machine{"m", std::nullopt}, Link{true});
  const Connect connect{false, {row(true, "new")}};
  // Each comparison below changes one input from this base: the unread count, the automatic flag,
  // and whether there is a report at all.
  const std::string base = menu_fingerprint(tray_view(state, {harness("a", 2)}, connect));
  EXPECT_NE(menu_fingerprint(tray_view(state, {harness("a", 3)}, connect)), base);
  EXPECT_NE(menu_fingerprint(tray_view(state, {harness("a", 2)}, Connect{true, connect.harnesses})),
            base);
  EXPECT_NE(menu_fingerprint(tray_view(state, {harness("a", 2)}, std::nullopt)), base);
}

TEST(Fingerprint, KeysTheTrayDoesNotReadChangeNothing) {
  // The two replies differ only in last_seen, by five seconds. If that reached the key, the
  // fingerprint would change although the menu looks the same.
  const auto first = decode_harnesses(
      R"({"harnesses":[{"name":"alpha","unread":1,"last_seen":"2024-05-01T10:00:00Z",
          "process":{"state":"running","pid":41}}]})");
  const auto second = decode_harnesses(
      R"({"harnesses":[{"name":"alpha","unread":1,"last_seen":"2024-05-01T10:00:05Z",
          "process":{"state":"running","pid":41}}]})");
  // Both results are dereferenced below, so a failed decode must stop the test here.
  ASSERT_TRUE(first && second);
  const State state{false, std::nullopt, std::nullopt, "0.5.0"};
  EXPECT_EQ(menu_fingerprint(tray_view(state, *first, std::nullopt)),
            menu_fingerprint(tray_view(state, *second, std::nullopt)));
  // A connection row that changes without changing the counts changes nothing either.
  EXPECT_EQ(menu_fingerprint(tray_view(state, *first, Connect{false, {row(true, "new")}})),
            menu_fingerprint(tray_view(state, *first, Connect{false, {row(true, "declined")}})));
}

// The arguments of one tray_view call, with a label for failures.
struct Inputs {
  const char* label;
  std::optional<State> state;
  std::vector<Harness> harnesses;
  std::optional<Connect> connect;
};

// Menus whose lines join to the same text but whose items differ: line feeds inside names or
// versions, a harness named like a connect line, and a process state that reads like part of a
// name. Equal keys must always mean equal views.
TEST(Fingerprint, DistinguishesMenusWhoseLinesCoincide) {
  // Using one state on both sides keeps the status lines equal, so a pair differs only in its
  // harnesses or report.
  const State plain{false, std::nullopt, std::nullopt, "1"};
  // Taken from connect_line rather than spelled out, so the harness name goes on matching the real
  // line if its wording changes.
  const std::string no_harness_line = connect_line(Connect{});
  const std::vector<std::pair<Inputs, Inputs>> pairs{
      {{"one name with a line feed", plain, {harness("a\nb")}, std::nullopt},
       {"two names", plain, {harness("a"), harness("b")}, std::nullopt}},
      {{"harness named like the connect line", plain, {harness(no_harness_line)}, std::nullopt},
       {"empty list with a report", plain, {}, Connect{}}},
      {{"name with a parenthesis", plain, {harness("a (running)")}, std::nullopt},
       {"name with a process", plain, {harness("a", 0, "running")}, std::nullopt}},
      {{"name with an unread suffix", plain, {harness("a \xC2\xB7 3 unread")}, std::nullopt},
       {"name with unread", plain, {harness("a", 3)}, std::nullopt}},
      {{"version with a line feed",
        enrolled_state(Machine{"m", std::nullopt}, Link{true}, "1\nx"),
        {},
        std::nullopt},
       {"harness after the version",
        enrolled_state(Machine{"m", std::nullopt}, Link{true}, "1"),
        {harness("x")},
        std::nullopt}},
      {{"relay with a line feed",
        enrolled_state(Machine{"m", "https://r\napp v0.2.0 \xC2\xB7 daemon v1"}, Link{true}, "2"),
        {},
        std::nullopt},
       {"version with a line feed",
        enrolled_state(Machine{"m", "https://r"}, Link{true}, "1\napp v0.2.0 \xC2\xB7 daemon v2"),
        {},
        std::nullopt}},
  };
  for (const auto& [a, b] : pairs) {
    const std::string fa = menu_fingerprint(tray_view(a.state, a.harnesses, a.connect));
    const std::string fb = menu_fingerprint(tray_view(b.state, b.harnesses, b.connect));
    // Checks the pair itself first: if both sides gave the same items, the keys would have to be
    // equal and the next expectation would make no sense.
    ASSERT_NE(menu_items(a.state, a.harnesses, a.connect),
              menu_items(b.state, b.harnesses, b.connect))
        << a.label;
    EXPECT_NE(fa, fb) << a.label << " / " << b.label;
  }
}

// Orders views field by field, so a map can find equal views without going through the key.
struct ViewLess {
  // Returns references into the item, so the result must not outlive it. A field that view
  // equality compares but this leaves out would let two different views share one map entry.
  static auto fields(const MenuItem& item) {
    return std::tie(item.kind, item.id, item.text, item.enabled);
  }
  bool operator()(const TrayView& a, const TrayView& b) const {
    const auto item_less = [](const MenuItem& x, const MenuItem& y) {
      return fields(x) < fields(y);
    };
    // Items decide first and the tooltip only breaks ties.
    if (std::lexicographical_compare(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(),
                                     item_less)) {
      return true;
    }
    // The reverse comparison is needed for a strict order. Without it, a view with greater items
    // but a smaller tooltip would count as less by tooltip, while the other view counted as less
    // by items, and the map could not rely on either.
    if (std::lexicographical_compare(b.items.begin(), b.items.end(), a.items.begin(), a.items.end(),
                                     item_less)) {
      return false;
    }
    return a.tooltip < b.tooltip;
  }
};

// Equal keys go with equal views and the reverse, over `views`.
void expect_key_exactly_when_view(const std::vector<TrayView>& views) {
  // The first map catches two different views under one key, the second one view that yields two
  // keys.
  std::map<std::string, TrayView> view_of_key;
  std::map<TrayView, std::string, ViewLess> key_of_view;
  for (const TrayView& view : views) {
    const std::string key = menu_fingerprint(view);
    const auto [by_key, new_key] = view_of_key.emplace(key, view);
    // emplace leaves an existing entry alone, so by_key then points at the earlier view with this
    // key, which must equal the current one.
    if (!new_key) {
      ASSERT_EQ(by_key->second, view) << key;
    }
    const auto [by_view, new_view] = key_of_view.emplace(view, key);
    if (!new_view) {
      ASSERT_EQ(by_view->second, key) << view.tooltip;
    }
  }
  // With both checks passed, the keys and the distinct views pair off one to one, so the counts
  // must agree.
  EXPECT_EQ(view_of_key.size(), key_of_view.size());
}

// Views that differ in one thing the tray shows: an item's enabled flag, a separator against an
// empty item, an id against a text, bytes moved between id and text, a text moved into the tooltip,
// a split item.
TEST(Fingerprint, EqualKeysExactlyWhenViewsAreEqual) {
  const MenuItem empty{MenuItem::Kind::Item, "", "", false};
  const MenuItem sep{MenuItem::Kind::Separator, "", "", false};
  const MenuItem a{MenuItem::Kind::Item, "a", "b", false};
  const MenuItem a_on{MenuItem::Kind::Item, "a", "b", true};
  const MenuItem swapped{MenuItem::Kind::Item, "b", "a", false};
  // Its id and text join to "ab", just as those of item a do; only a key that marks where each
  // field ends tells them apart.
  const MenuItem shifted{MenuItem::Kind::Item, "ab", "", false};
  // Joined without boundaries, this item with an empty tooltip reads "ab1:c", and so does item a
  // with the tooltip "1:c".
  const MenuItem joined{MenuItem::Kind::Item, "a", "b1:c", false};
  const MenuItem split{MenuItem::Kind::Item, "c", "", false};
  const std::vector<std::vector<MenuItem>> menus{
      {},        {empty},  {sep},      {a},      {a_on},   {swapped},
      {shifted}, {joined}, {a, split}, {a, sep}, {sep, a},
  };
  std::vector<TrayView> views;
  for (const auto& items : menus) {
    // Eleven menus with four tooltips each give 44 views, all different, so each needs a key of
    // its own.
    for (const std::string tooltip : {"", "b", "1:c", "Halvern"}) views.push_back({items, tooltip});
  }
  expect_key_exactly_when_view(views);
}

// Over a small universe of awkward inputs, equal keys go with equal views and the reverse.
TEST(Fingerprint, EqualKeysExactlyWhenMenusAreEqual) {
  const std::string D = "\xC2\xB7";
  // A missing version and the version "?" both show as "daemon v?", so these two states give equal
  // views and must also give equal keys.
  const std::vector<std::optional<State>> states{
      std::nullopt,
      State{false, std::nullopt, std::nullopt, std::nullopt},
      State{false, std::nullopt, std::nullopt, "?"},
      State{false, std::nullopt, std::nullopt, "0.4.2"},
      State{false, std::nullopt, std::nullopt, "0.4.2\na"},
      enrolled_state(Machine{"a", std::nullopt}, Link{true}, "1"),
      enrolled_state(Machine{"a \xC2\xB7 linked", std::nullopt}, std::nullopt, "1"),
  };
  // Some entries share a text but not an id: "a (running)" as a name reads like "a" with a running
  // process, yet the ids are "h:a (running)" and "h:a".
  const std::vector<Harness> singles{
      harness("a"),
      harness("b"),
      harness("a\nb"),
      harness("a (running)"),
      harness("a", 0, "running"),
      harness("a", 3),
      harness("a " + D + " 3 unread"),
      harness(""),
      harness(connect_line(Connect{})),
  };
  // Starts with the empty list, then adds each harness alone and each ordered pair, a harness with
  // itself included: 1 + 9 + 81 = 91 lists.
  std::vector<std::vector<Harness>> lists{{}};
  for (const Harness& x : singles) {
    lists.push_back({x});
    for (const Harness& y : singles) lists.push_back({x, y});
  }
  const std::vector<std::optional<Connect>> reports{std::nullopt, Connect{},
                                                    Connect{true, {row(true, "connected")}}};
  std::vector<TrayView> views;
  for (const auto& state : states) {
    for (const auto& list : lists) {
      // Seven states, 91 lists and three reports make 1911 views, some of them equal, so both
      // directions of the rule are exercised.
      for (const auto& report : reports) views.push_back(tray_view(state, list, report));
    }
  }
  expect_key_exactly_when_view(views);
}

}  // namespace
}  // namespace halvern
