/*
 * Checks the line protocol spoken between the window program and the tray. Each message is encoded
 * as one line of JSON with a line feed at its end, and the parser for its direction takes that
 * line without the line feed and gives the message back, or nothing when the line is not exactly
 * one known message. The expected lines are spelled out byte for byte where the wire form itself
 * matters. LineReader stands before the parsers: it joins chunks of bytes into lines and drops
 * those that are too long.
 */
#include "shell/pair_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/version.h"

namespace halvern::shell::pair {
namespace {

TEST(PairProtocol, EveryMessageComesBackFromItsOwnLine) {
  // 18446744073709551615 is the largest unsigned 64-bit number, so an id that passed through a
  // signed integer or a double on the way would not come back equal.
  const std::vector<WindowMessage> from_window = {
      this_build(), Hello{7, "9.9.9"}, Opened{0}, Opened{18446744073709551615u}, Idle{}, Busy{true},
      Busy{false},  Closed{},          Quit{}};
  for (const WindowMessage& message : from_window) {
    const std::string line = encode(message);
    SCOPED_TRACE(line);
    ASSERT_EQ(line.back(), '\n');
    // The first line feed is also the last byte, so the message cannot be cut in two by a reader
    // that splits on line feeds.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(parse_window_message(line.substr(0, line.size() - 1)), message);
    // The two directions share no message: what the window program sends means nothing to the
    // tray's messages parser.
    EXPECT_EQ(parse_tray_message(line.substr(0, line.size() - 1)), std::nullopt);
  }
  // A daemon address is text from a file: line feeds and invalid UTF-8 must not break the line.
  const Open open{42, "http://127.0.0.1:7777/a\nb\"c", {}};
  const std::string line = encode(open);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(parse_tray_message(line.substr(0, line.size() - 1)), TrayMessage(open));
  EXPECT_EQ(parse_window_message(line.substr(0, line.size() - 1)), std::nullopt);
  // The byte FF is never valid in UTF-8. It comes back as EF BF BD, the replacement character
  // U+FFFD, so this address does not survive unchanged, but the line stays readable.
  const std::string mangled = encode(Open{1, "http://h/\xff", {}});
  EXPECT_EQ(parse_tray_message(mangled.substr(0, mangled.size() - 1)),
            TrayMessage(Open{1, "http://h/\xEF\xBF\xBD", {}}));
}

// The token is an optional field of the same protocol: a window program that predates it reads an
// open with one as an open, and an open without one is the line such a program has always read.
TEST(PairProtocol, AnOpensActivationTokenIsOptionalOnTheLine) {
  const Open with{3, "http://127.0.0.1:7777", "gnome-shell/Halvern/1234-5-host_TIME123"};
  const std::string line = encode(with);
  EXPECT_EQ(parse_tray_message(line.substr(0, line.size() - 1)), TrayMessage(with));
  // Without a token the key is left out altogether, not written as null or an empty string.
  EXPECT_EQ(encode(Open{3, "http://h", {}}), R"({"id":3,"type":"open","url":"http://h"})"
                                             "\n");
  // A token of the wrong type, 7 or null, counts as no token and the open still stands. The
  // required url is stricter: a null there makes the whole line void.
  for (const auto& [given, read] : std::vector<std::pair<const char*, Open>>{
           {R"({"type":"open","id":1,"url":"http://h"})", Open{1, "http://h", {}}},
           {R"({"type":"open","id":1,"url":"http://h","activation_token":"t"})",
            Open{1, "http://h", "t"}},
           {R"({"type":"open","id":1,"url":"http://h","activation_token":7})",
            Open{1, "http://h", {}}},
           {R"({"type":"open","id":1,"url":"http://h","activation_token":null})",
            Open{1, "http://h", {}}}}) {
    EXPECT_EQ(parse_tray_message(given), TrayMessage(read)) << given;
  }
}

TEST(PairProtocol, ThisBuildSaysItsProtocolAndVersion) {
  EXPECT_EQ(encode(this_build()),
            R"({"protocol":1,"type":"hello","version":")" + std::string(APP_VERSION) + "\"}\n");
}

TEST(PairProtocol, AnythingButOneKnownMessageIsIgnored) {
  // Cases cover text that is not an object, a wrong or misspelt type, trailing text, two objects
  // on one line, missing fields, fields of the wrong type and invalid UTF-8. The last line is a
  // valid message, but for the other direction.
  for (const char* line : {"",
                           "quit",
                           "null",
                           "[]",
                           R"("quit")",
                           R"({"quit":true})",
                           R"({"type":"Quit"})",
                           R"({"type":"quit"} )"
                           "x",
                           R"({"type":"quit"}{"type":"quit"})",
                           R"({"type":7})",
                           R"({"type":"bye"})",
                           R"({"type":"busy"})",
                           R"({"type":"busy","busy":1})",
                           R"({"type":"opened","id":-1})",
                           R"({"type":"opened","id":1.5})",
                           R"({"type":"opened","id":"1"})",
                           R"({"type":"hello"})",
                           R"({"type":"hello","protocol":"1","version":"0.2.0"})",
                           R"({"type":"hello","protocol":1,"version":2})",
                           "{\"type\":\"quit\"\xff}",
                           R"({"type":"open","id":1,"url":"http://h"})"}) {
    EXPECT_EQ(parse_window_message(line), std::nullopt) << line;
  }
  for (const char* line : {"", R"({"open":"http://h"})", R"({"type":"open","url":"http://h"})",
                           R"({"type":"open","id":1})", R"({"type":"open","id":1,"url":null})",
                           R"({"type":"open","id":-3,"url":"http://h"})"}) {
    EXPECT_EQ(parse_tray_message(line), std::nullopt) << line;
  }
  // Fields beyond the known ones change nothing.
  EXPECT_EQ(parse_window_message(R"({"type":"quit","why":"menu"})"), WindowMessage(Quit{}));
  // 99999999999 is above 2147483647, the most a 32-bit int holds. The hello is still accepted,
  // with -1 as its protocol, not with a number cut down to some other valid-looking one.
  EXPECT_EQ(parse_window_message(R"({"type":"hello","protocol":99999999999,"version":"x"})"),
            WindowMessage(Hello{-1, "x"}));
}

TEST(PairLineReader, CutsLinesAcrossChunksAndDropsOversizedOnesWhole) {
  LineReader reader;
  EXPECT_EQ(reader.feed("ab"), std::vector<std::string>{});
  // "ab" was held back, so the first line is "abc". The empty line between the two line feeds is
  // handed out too, and "e" waits for the next chunk.
  EXPECT_EQ(reader.feed("c\n\nd\ne"), (std::vector<std::string>{"abc", "", "d"}));
  EXPECT_EQ(reader.feed("f\n"), std::vector<std::string>{"ef"});

  // Exactly the cap passes; one byte more drops the line, however it arrives, and the tail that
  // follows (here a message of its own) goes with it.
  const std::string longest(MAX_LINE, 'x');
  EXPECT_EQ(reader.feed(longest + "\n"), std::vector<std::string>{longest});
  EXPECT_EQ(reader.feed(longest + "y" + R"({"type":"quit"})" + "\nnext\n"),
            std::vector<std::string>{"next"});
  // Adds up to MAX_LINE bytes or slightly more without a line feed, so the z that starts the next
  // chunk is sure to take the line over the cap.
  for (std::size_t i = 0; i < MAX_LINE; i += 4096) {
    EXPECT_EQ(reader.feed(std::string(4096, 'z')), std::vector<std::string>{});
  }
  EXPECT_EQ(reader.feed(R"(z{"type":"quit"})"), std::vector<std::string>{});
  // The line feed ends the dropped line without handing out anything for it, not even an empty
  // string, and the reader works normally again.
  EXPECT_EQ(reader.feed("\nafter\n"), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace halvern::shell::pair
