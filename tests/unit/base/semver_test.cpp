/*
 * Pins down which version texts parse_semver() reads and which daemon versions daemon_too_old()
 * turns down, each through a table of cases.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"

namespace halvern {
namespace {

TEST(ParseSemver, ReadsOnlyThreePlainDecimalFields) {
  struct Case {
    std::string text;
    std::optional<Semver> want;
  };
  // Leading lowercase v's, one plus sign per field, leading zeros and surrounding white space,
  // Unicode's included, are accepted; white space inside is not. A field may reach
  // 18446744073709551615, and one more is refused rather than wrapped. Literals are split after a
  // hex escape because it would swallow a following digit.
  const std::vector<Case> cases = {
      {"0.4.3", Semver{0, 4, 3}},
      {"v0.4.3", Semver{0, 4, 3}},
      {"vv0.4.3", Semver{0, 4, 3}},
      {"vvvv1.2.3", Semver{1, 2, 3}},
      {"V0.4.3", std::nullopt},
      {"+0.+4.+3", Semver{0, 4, 3}},
      {"++0.4.3", std::nullopt},
      {"+.4.3", std::nullopt},
      {"007.00.1", Semver{7, 0, 1}},
      {"18446744073709551615.0.0", Semver{18446744073709551615ULL, 0, 0}},
      {"0.0.18446744073709551615", Semver{0, 0, 18446744073709551615ULL}},
      {"18446744073709551616.0.0", std::nullopt},
      {"0.0.99999999999999999999999", std::nullopt},
      {"0.4.3-rc1", std::nullopt},
      {"0.4.3+build", std::nullopt},
      {"0.-4.3", std::nullopt},
      {"0..3", std::nullopt},
      {".4.3", std::nullopt},
      {"0.4.", std::nullopt},
      {"0.4", std::nullopt},
      {"0.4.3.1", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"   ", std::nullopt},
      {" v0.4.3 ", Semver{0, 4, 3}},
      {"\n\tv0.4.3\r\n", Semver{0, 4, 3}},
      {"\xC2\xA0"
       "0.4.3\xE3\x80\x80",
       Semver{0, 4, 3}},  // U+00A0 and U+3000
      {" v 0.4.3", std::nullopt},
      {"0 .4.3", std::nullopt},
      {"0.4.3 x", std::nullopt},
      {"0.4.\xEF\xBC\x93", std::nullopt},  // a full-width digit three
      {"0.4.3\xFF", std::nullopt},
      {"\xFF"
       "0.4.3",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_semver(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(DaemonTooOld, ComparesReadableVersionsWithTheOldestSupported) {
  struct Case {
    std::optional<std::string> version;
    bool want;
  };
  // Fields compare as numbers, so 0.10.0 is newer than 0.4.3. A version that is absent or does not
  // parse is not too old, which is why "0.4.2-beta" gives false while "0.4.2" gives true.
  const std::vector<Case> cases = {
      {"0.4.2", true},  {"0.4.3", false}, {"0.3.99", true},      {"0.10.0", false},
      {"1.0.0", false}, {"v0.4.2", true}, {" 0.4.2\n", true},    {"0.4.2-beta", false},
      {"0.4", false},   {"", false},      {"garbage", false},    {"0.0.0", true},
      {"0.4.4", false}, {"0.5.0", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Keeps an absent version distinct from an empty one; the view borrows the case's string,
    // which outlives the call.
    const std::optional<std::string_view> view =
        c.version ? std::optional<std::string_view>(*c.version) : std::nullopt;
    EXPECT_EQ(daemon_too_old(view), c.want) << (c.version ? *c.version : "(absent)");
  }
  // The table above assumes this minimum, so a change to MIN_DAEMON fails here and its cases need
  // revising too. The parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(parse_semver(MIN_DAEMON), (Semver{0, 4, 3}));
}

}  // namespace
}  // namespace halvern
