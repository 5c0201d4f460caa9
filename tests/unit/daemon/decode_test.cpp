/*
 * Runs the decoders of the daemon's replies and of the machine file over tables of JSON texts,
 * each paired with the record it must give or with nullopt when it must be refused. check_table
 * feeds every row to one decoder and compares first whether there is a result, then the result
 * itself. Throughout, keys a record does not list are skipped, while a listed key of the wrong
 * type or given twice spoils the whole text. The last two tests stand outside the tables: one
 * nests skipped values very deeply, the other gives one body to three decoders.
 */
#include "daemon/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvern {
namespace {

// One row of a table, with T the record the decoder returns. A record with nothing in it is not
// the same as nullopt: for a connect report "{}" wants Connect{}, while "[]" wants nullopt.
template <typename T>
struct Case {
  std::string what;
  std::string body;
  std::optional<T> want;  // nullopt: unreadable
};

// T comes from the table and F from the decoder passed in, so the same loop serves all the record
// types.
template <typename T, typename F>
void check_table(const std::vector<Case<T>>& cases, F decode) {
  for (const auto& c : cases) {
    // Every mismatch is reported from the same lines of this loop, so the trace is what tells the
    // rows apart.
    SCOPED_TRACE(c.what + ": " + c.body);
    const std::optional<T> got = decode(c.body);
    // This must be an ASSERT: if a body that should be refused were decoded, going on would
    // dereference an empty c.want. It leaves the function, so the rows after such a mismatch are
    // not run, whereas a wrong value below lets the loop continue.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_TRUE(*got == *c.want);
    }
  }
}

// Builds an expected State. The defaults stand for keys that are missing or null, which decode
// alike: state(true) is wanted for a body without a machine and for "machine":null. A "{}" passed
// for an optional argument means nullopt, not an empty Machine or Link.
State state(bool enrolled, std::optional<Machine> machine = std::nullopt,
            std::optional<Link> link = std::nullopt,
            std::optional<std::string> version = std::nullopt) {
  return State{enrolled, std::move(machine), std::move(link), std::move(version)};
}

// Only `enrolled` is required. The other keys may be missing or null, but a machine that is given
// needs a name and a link needs `connected`, so "machine":{} is refused where "machine":null is
// fine. Repeats are judged within one object and for listed keys only: `machine` twice is refused
// even if the first is null, while `login` twice is skipped.
TEST(DecodeState, Table) {
  // The body must be exactly one JSON object with nothing but JSON white space around it, and
  // UTF-8 is checked in skipped strings too. The row with a NUL after the value passes its length,
  // 17 bytes of object plus the NUL and "x", because a string built from the bare literal would
  // end at the NUL and leave a body that is accepted.
  const std::vector<Case<State>> cases = {
      {"only enrolled", R"({"enrolled":false})", state(false)},
      {"everything",
       R"({"enrolled":true,"machine":{"name":"studio","relay_url":"https://relay.example"},)"
       R"("link":{"connected":true},"version":"0.5.1"})",
       state(true, Machine{"studio", "https://relay.example"}, Link{true}, "0.5.1")},
      {"enrolled missing", R"({"machine":{"name":"a"},"link":{"connected":true},"version":"1"})",
       std::nullopt},
      {"enrolled null", R"({"enrolled":null})", std::nullopt},
      {"enrolled as text", R"({"enrolled":"true"})", std::nullopt},
      {"enrolled as number", R"({"enrolled":1})", std::nullopt},
      {"machine null", R"({"enrolled":true,"machine":null})", state(true)},
      {"machine empty object", R"({"enrolled":true,"machine":{}})", std::nullopt},
      {"machine as text", R"({"enrolled":true,"machine":"studio"})", std::nullopt},
      {"relay_url null", R"({"enrolled":true,"machine":{"name":"m","relay_url":null}})",
       state(true, Machine{"m", std::nullopt})},
      {"relay_url as number", R"({"enrolled":true,"machine":{"name":"m","relay_url":1}})",
       std::nullopt},
      {"name null", R"({"enrolled":true,"machine":{"name":null}})", std::nullopt},
      {"link without connected", R"({"enrolled":true,"link":{"refused":[]}})", std::nullopt},
      {"link null", R"({"enrolled":true,"link":null})", state(true)},
      {"link as array", R"({"enrolled":true,"link":[true]})", std::nullopt},
      {"version null", R"({"enrolled":true,"version":null})", state(true)},
      {"version as number", R"({"enrolled":true,"version":5})", std::nullopt},
      {"unlisted keys everywhere",
       R"({"login":{"status":"pending","url":"u","machine_name":"m","error":null},)"
       R"("enrolled":true,"extra":[1,-2,3.5,1e9,null,{"enrolled":"x","a":[[[{}]]]}],)"
       R"("machine":{"id":7,"name":"m","tags":{"name":false}},)"
       R"("link":{"refused":[["relay","gone"]],"connected":false,"since":null}})",
       state(true, Machine{"m", std::nullopt}, Link{false})},
      {"listed key twice", R"({"enrolled":true,"enrolled":true})", std::nullopt},
      {"listed key twice, first null", R"({"enrolled":true,"machine":null,"machine":{"name":"m"}})",
       std::nullopt},
      {"listed key twice in nested object",
       R"({"enrolled":true,"link":{"connected":true,"connected":false}})", std::nullopt},
      {"unlisted key twice", R"({"enrolled":true,"login":1,"login":{"x":2}})", state(true)},
      {"same key in sibling objects is fine",
       R"({"enrolled":true,"machine":{"name":"a"},"x":{"name":"b","name":"c"}})",
       state(true, Machine{"a", std::nullopt})},
      {"trailing white space", " \t\r\n{\"enrolled\":true}\n\r\t ", state(true)},
      {"trailing text", R"({"enrolled":true} x)", std::nullopt},
      {"second value", R"({"enrolled":true}{"enrolled":true})", std::nullopt},
      {"trailing comma", R"({"enrolled":true,})", std::nullopt},
      {"form feed is not JSON white space", "{\"enrolled\":true}\f", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"enrolled\":true}", std::nullopt},
      {"NUL after the value", std::string("{\"enrolled\":true}\0x", 19), std::nullopt},
      {"escaped NUL in a string", R"({"enrolled":true,"version":"a\u0000b"})",
       state(true, {}, {}, std::string("a\0b", 3))},
      {"no-break space after the value", "{\"enrolled\":true}\xC2\xA0", std::nullopt},
      {"comment", "{\"enrolled\":true} // ok", std::nullopt},
      {"empty body", "", std::nullopt},
      {"white space only", "  \n", std::nullopt},
      {"top level array", R"([{"enrolled":true}])", std::nullopt},
      {"top level string", R"("enrolled")", std::nullopt},
      {"top level null", "null", std::nullopt},
      {"truncated", R"({"enrolled":true)", std::nullopt},
      {"invalid UTF-8 in a string", "{\"enrolled\":true,\"version\":\"\xFF\"}", std::nullopt},
      {"invalid UTF-8 in a skipped string", "{\"enrolled\":true,\"x\":\"\xC0\xAF\"}", std::nullopt},
      {"escapes decoded", R"({"enrolled":true,"version":"\u00e9\n"})",
       state(true, {}, {}, "\xC3\xA9\n")},
      {"error object", R"({"error":"not found"})", std::nullopt},
  };
  check_table(cases, decode_state);
}

// Builds an expected Harness. The default of 0 matches a missing `unread`; a null `unread` is
// refused instead, unlike a null `process`, which counts as missing.
Harness harness(std::string name, std::uint64_t unread = 0,
                std::optional<Process> process = std::nullopt) {
  return Harness{std::move(name), unread, std::move(process)};
}

using Harnesses = std::vector<Harness>;

// The list is all or nothing: one element without a name refuses its good neighbours as well.
// Names need not be unique across elements, and the order of the reply is kept.
TEST(DecodeHarnesses, Table) {
  // For `unread` the written form counts, not just the value: 1.0, 1e2 and -0 are refused although
  // they are whole numbers. The largest 64-bit value, 18446744073709551615, is read exactly, and
  // one more is refused, not wrapped to 0 or rounded.
  const std::vector<Case<Harnesses>> cases = {
      {"empty list", R"({"harnesses":[]})", Harnesses{}},
      {"order kept and unlisted keys skipped",
       R"({"harnesses":[{"name":"b","unread":3,"last_seen":"2024-05-01T10:00:00Z","status":"ok",)"
       R"("process":{"state":"running","pid":42}},{"name":"a","status_at":null}],"total":2})",
       Harnesses{harness("b", 3, Process{"running"}), harness("a")}},
      {"unread missing", R"({"harnesses":[{"name":"a"}]})", Harnesses{harness("a", 0)}},
      {"unread zero", R"({"harnesses":[{"name":"a","unread":0}]})", Harnesses{harness("a", 0)}},
      {"unread largest 64-bit", R"({"harnesses":[{"name":"a","unread":18446744073709551615}]})",
       Harnesses{harness("a", 18446744073709551615ULL)}},
      {"unread past 64 bits", R"({"harnesses":[{"name":"a","unread":18446744073709551616}]})",
       std::nullopt},
      {"unread negative", R"({"harnesses":[{"name":"a","unread":-1}]})", std::nullopt},
      {"unread minus zero", R"({"harnesses":[{"name":"a","unread":-0}]})", std::nullopt},
      {"unread fraction", R"({"harnesses":[{"name":"a","unread":1.5}]})", std::nullopt},
      {"unread whole fraction", R"({"harnesses":[{"name":"a","unread":1.0}]})", std::nullopt},
      {"unread exponent", R"({"harnesses":[{"name":"a","unread":1e2}]})", std::nullopt},
      {"unread null", R"({"harnesses":[{"name":"a","unread":null}]})", std::nullopt},
      {"unread as text", R"({"harnesses":[{"name":"a","unread":"3"}]})", std::nullopt},
      {"unread leading zero", R"({"harnesses":[{"name":"a","unread":07}]})", std::nullopt},
      {"process null", R"({"harnesses":[{"name":"a","process":null}]})", Harnesses{harness("a")}},
      {"process without state", R"({"harnesses":[{"name":"a","process":{"pid":1}}]})",
       std::nullopt},
      {"process state null", R"({"harnesses":[{"name":"a","process":{"state":null}}]})",
       std::nullopt},
      {"one element without name spoils the list",
       R"({"harnesses":[{"name":"a"},{"unread":1},{"name":"c"}]})", std::nullopt},
      {"element not an object", R"({"harnesses":[{"name":"a"},"b"]})", std::nullopt},
      {"element null", R"({"harnesses":[null]})", std::nullopt},
      {"nested list element", R"({"harnesses":[[{"name":"a"}]]})", std::nullopt},
      {"harnesses missing", R"({"items":[]})", std::nullopt},
      {"harnesses null", R"({"harnesses":null})", std::nullopt},
      {"harnesses as object", R"({"harnesses":{"name":"a"}})", std::nullopt},
      {"harnesses twice", R"({"harnesses":[],"harnesses":[]})", std::nullopt},
      {"name twice in an element", R"({"harnesses":[{"name":"a","name":"b"}]})", std::nullopt},
      {"same listed key in different elements", R"({"harnesses":[{"name":"a"},{"name":"a"}]})",
       Harnesses{harness("a"), harness("a")}},
      {"top level array", R"([{"name":"a"}])", std::nullopt},
      {"error object", R"({"error":"no such endpoint"})", std::nullopt},
  };
  check_table(cases, decode_harnesses);
}

// No key is required here, neither in the report nor in its elements, and a missing flag reads as
// false. Null does not count as missing, though, so "auto":null is refused. `state` is kept as
// free text, so a value unknown to the tray does not spoil the report.
TEST(DecodeConnect, Table) {
  // In the "everything" row the second element is "{}" and still yields a ConnectHarness{}, so the
  // result has as many entries as the reply.
  const std::vector<Case<Connect>> cases = {
      {"empty object", "{}", Connect{}},
      {"everything",
       R"({"auto":true,"harnesses":[{"kind":"k","display":"K","detected":true,"state":"connected",)"
       R"("wrote":["/a"],"notes":[],"skipped":[{"path":"p","reason":"r","entry":"e"}]},{}]})",
       Connect{true, {ConnectHarness{true, "connected"}, ConnectHarness{}}}},
      {"auto null", R"({"auto":null})", std::nullopt},
      {"auto as number", R"({"auto":0})", std::nullopt},
      {"harnesses null", R"({"harnesses":null})", std::nullopt},
      {"detected null", R"({"harnesses":[{"detected":null}]})", std::nullopt},
      {"state null", R"({"harnesses":[{"state":null}]})", std::nullopt},
      {"state unknown value kept", R"({"harnesses":[{"state":"pondering"}]})",
       Connect{false, {ConnectHarness{false, "pondering"}}}},
      {"auto twice", R"({"auto":true,"auto":true})", std::nullopt},
      {"error object decodes as empty", R"({"error":"not found"})", Connect{}},
      {"top level array", "[]", std::nullopt},
      {"trailing text", "{} {}", std::nullopt},
  };
  check_table(cases, decode_connect);
}

// The machine file holds much the tray does not read; only `relay_url` counts, and the whole text
// must still be one clean JSON object.
TEST(DecodeMachineFile, Table) {
  using namespace std::string_literals;
  // The `s` suffix keeps the bytes from the NUL onward. Without it the row with a NUL after the
  // value would shrink to a valid object and be accepted. In the first row the `relay_url` inside
  // `keys` is a number, yet it does no harm: it belongs to a skipped value and is not a repeat of
  // the outer key.
  const std::vector<Case<MachineFile>> cases = {
      {"relay", R"({"name":"m","relay_url":"https://relay.example/","keys":{"relay_url":1}})",
       MachineFile{"https://relay.example/"}},
      {"empty object", "{}", MachineFile{}},
      {"relay null", R"({"relay_url":null})", MachineFile{}},
      {"relay as number", R"({"relay_url":7})", std::nullopt},
      {"relay as object", R"({"relay_url":{"url":"https://x"}})", std::nullopt},
      {"relay twice", R"({"relay_url":"https://a","relay_url":"https://b"})", std::nullopt},
      {"top level array", R"(["relay_url"])", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"relay_url\":\"https://x\"}", std::nullopt},
      {"raw NUL after the value", "{\"relay_url\":\"https://x\"}\0x"s, std::nullopt},
      {"raw NUL in the text", "{\"relay_url\":\"https://x\0\"}"s, std::nullopt},
      {"invalid UTF-8", "{\"relay_url\":\"https://\xFF\"}", std::nullopt},
  };
  check_table(cases, decode_machine_file);
}

// Unlisted values are skipped without recursion, so nesting far beyond any call stack is fine.
TEST(Decode, DeeplyNestedUnlistedValue) {
  const std::size_t depth = 200'000;
  std::string body = R"({"enrolled":true,"deep":)";
  // Arrays and objects are both nested to the full depth, one after the other. With a depth of 3
  // the values would be [[[]]] and {"a":{"a":{"a":0}}}.
  body.append(depth, '[');
  body.append(depth, ']');
  body += ",\"deeper\":";
  for (std::size_t i = 0; i < depth; ++i) body += "{\"a\":";
  body += "0";
  body.append(depth, '}');
  // Closes the outer object, so the body is valid JSON and has to be accepted.
  body += "}";
  const auto got = decode_state(body);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->enrolled);

  // The same depth left unclosed: the text ends with every level still open and must be refused
  // without a crash.
  std::string open_only(depth, '[');
  EXPECT_FALSE(decode_state(open_only).has_value());
  // Here the brackets follow an unlisted key, so the end of the text is met while a value is being
  // skipped.
  EXPECT_FALSE(decode_harnesses("{\"x\":" + open_only).has_value());
}

// The same body read as each reply: an error object is only a valid connect report, which is why
// the poller checks the status there.
TEST(Decode, RepliesAreIndependent) {
  // Each decoder takes its own keys and skips those of the others, so all three accept this body.
  const std::string body = R"({"enrolled":false,"harnesses":[],"auto":true})";
  EXPECT_EQ(decode_state(body), state(false));
  EXPECT_EQ(decode_harnesses(body), Harnesses{});
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // argument at the comma inside the braces.
  EXPECT_EQ(decode_connect(body), (Connect{true, {}}));
}

}  // namespace
}  // namespace halvern
