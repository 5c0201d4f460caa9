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
      {"x\xC3\xA0", "x\xC3\xA0"},                                  // à ends in A0 but is not U+00A0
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

// Where one_line cuts a long text: never inside a UTF-8 sequence, nor inside a character as a
// reader sees it (a grapheme cluster: a letter with its marks, a joined emoji, a flag).
TEST(Text, OneLineCutsBetweenCharacters) {
  const std::string E = "\xE2\x80\xA6";                                       // …
  const std::string acute = "e\xCC\x81";                                      // e + U+0301
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";                // F R
  struct Case {
    const char* label;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::vector<Case> cases{
      {"two-byte letters", std::string(8, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9", 10,
       std::string(8, 'a') + "\xC3\xA9" + E},
      {"four-byte letters", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2,
       "\xF0\x9F\x98\x80" + E},
      {"a mark stays with its letter", "abc" + acute + "xyz", 5, "abc" + E},
      {"a joined emoji stays whole", "ab" + family + "xyz", 5, "ab" + E},
      {"a flag stays whole", "a" + flag + flag, 3, "a" + E},
      // Letters with marks the combining-mark blocks do not hold: each cut lands inside them.
      {"a Devanagari vowel sign stays with its letter", "abc\xE0\xA4\x95\xE0\xA4\xBFxyz", 5,
       "abc" + E},  // KA + VOWEL SIGN I
      {"Thai marks stay with their letter", "abc\xE0\xB8\x81\xE0\xB8\xB5\xE0\xB9\x88xyz", 6,
       "abc" + E},  // KO KAI + SARA II + MAI EK
      {"an Arabic mark stays with its letter", "abc\xD8\xA8\xD9\x8E\xD9\x91xyz", 5,
       "abc" + E},  // BEH + FATHA + SHADDA
      {"conjoining Hangul jamo stay one syllable", "abc\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xABxyz", 6,
       "abc" + E},  // HIEUH + A + NIEUN
      {"a text of marks alone is cut by count", "x\xCC\x81\xCC\x81\xCC\x81\xCC\x81", 3,
       "x\xCC\x81" + E},
      {"limit 1", "ab", 1, E},
      {"invalid UTF-8 shows as U+FFFD",
       "a\xFF"
       "b\xC3",
       64,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(one_line(c.in, c.limit), c.out);
    EXPECT_TRUE(is_valid_utf8(one_line(c.in, c.limit)));
  }
}

TEST(Text, BidiIsolatedPairsWhatTheTextOpens) {
  const std::string FSI = "\xE2\x81\xA8", PDI = "\xE2\x81\xA9", RLI = "\xE2\x81\xA7",
                    RLE = "\xE2\x80\xAB", LRO = "\xE2\x80\xAD", PDF = "\xE2\x80\xAC",
                    RLM = "\xE2\x80\x8F", ARABIC = "\xD8\xB3";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"", ""},
      {RLE + "a" + PDF + "b", FSI + RLE + "a" + PDF + "b" + PDI},
      // A PDF never closes an isolate, so it goes; the PDI closes the embedding opened inside it.
      {RLI + "a" + PDF + RLE + "b" + PDI + "c", FSI + RLI + "a" + RLE + "b" + PDI + "c" + PDI},
      {PDF + PDI + "a", FSI + "a" + PDI},
      {LRO + RLI + "a", FSI + LRO + RLI + "a" + PDI + PDF + PDI},
      {"a" + RLM, FSI + "a" + RLM + PDI},
      {"x" + ARABIC, FSI + "x" + ARABIC + PDI},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(bidi_isolated(in), out);
  }
}

}  // namespace
}  // namespace halvern
