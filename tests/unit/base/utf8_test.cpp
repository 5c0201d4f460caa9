#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern {
namespace {

TEST(Text, ValidUtf8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xEF\xBB\xBF", true},                          // U+FEFF
      {"\x80", false},                                 // lone continuation
      {"\xC3", false},                                 // truncated
      {"\xE2\x82", false},                             // truncated
      {"\xC0\xAF", false},                             // overlong '/'
      {"\xE0\x80\xAF", false},                         // overlong
      {"\xF0\x80\x80\xAF", false},                     // overlong
      {"\xED\xA0\x80", false},                         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"a\xC3\xA9\xC3", false},
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(s);
    EXPECT_EQ(is_valid_utf8(s), want);
  }
}

TEST(Text, TrimUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  ", ""},
      {" a ", "a"},
      {"\t\n\v\f\ra b\r\n", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},          // U+00A0
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // U+3000
      {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAFx\xE2\x81\x9F\xE2\x80\xA9", "x"},
      {"\xC2\x85x", "x"},                                          // U+0085
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor U+FEFF
      {"x\xC3\xA0", "x\xC3\xA0"},  // à ends in A0 but is not U+00A0
      {"\xE3\x80\x80", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trim_unicode_whitespace(in), want);
  }
}

TEST(Text, Utf8Lossy) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated sequence is one replacement, the byte after it survives.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "a"),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvern
