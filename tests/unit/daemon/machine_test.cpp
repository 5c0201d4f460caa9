/*
 * Checks how the relay address is read from .halvern/machine.json under HOME, and when the
 * caller's default takes its place. Each test builds a temporary home, puts some kind of file
 * there and compares the result with the stored text or the default. The first test goes through
 * account_view_url, which adds a slash to the relay, and the others call relay_url directly. HOME
 * is looked up again on each call, so a test can change it between calls.
 */
#include "daemon/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/bounded_call.h"
#include "support/home_policy.h"
#include "support/temp_home.h"

namespace halvern {
namespace {

using testing::TempHome;
using testing::write_file;

// Has no slash at the end, so the account view of the default is this text plus one.
constexpr std::string_view DEFAULT_RELAY = "https://relay.default.example";

// An absent file and an empty one are separate cases, hence the optional: nullopt writes nothing,
// while "" writes a file of zero bytes.
struct RelayCase {
  const char* label;
  std::optional<std::string> file;  // machine.json text; nothing when the file is absent
  std::string account_view;
};

TEST(AccountView, ReadsRelayFromMachineFile) {
  using namespace std::string_literals;
  const std::string fallback = std::string(DEFAULT_RELAY) + "/";
  const std::vector<RelayCase> cases{
      {"relay without slash", R"({"relay_url":"https://relay.example"})", "https://relay.example/"},
      {"relay with trailing slash", R"({"relay_url":"https://relay.example/"})",
       "https://relay.example//"},
      {"used as stored", R"({"name":"m","relay_url":"http://10.0.0.2:8080/x "})",
       "http://10.0.0.2:8080/x /"},
      {"empty text used unchanged", R"({"relay_url":""})", "/"},
      {"null", R"({"relay_url":null})", fallback},
      {"number", R"({"relay_url":5})", fallback},
      {"object", R"({"relay_url":{"url":"https://x"}})", fallback},
      {"array", R"({"relay_url":["https://x"]})", fallback},
      {"key missing", R"({"relay":"https://x"})", fallback},
      {"top level not an object", R"(["relay_url","https://x"])", fallback},
      {"not JSON", "relay_url=https://x", fallback},
      {"text after the value", R"({"relay_url":"https://x"} trailing)", fallback},
      {"byte order mark", "\xEF\xBB\xBF{\"relay_url\":\"https://x\"}", fallback},
      {"raw NUL after the value", "{\"relay_url\":\"https://x\"}\0{"s, fallback},
      {"relay twice", R"({"relay_url":"https://a","relay_url":"https://b"})", fallback},
      {"empty file", "", fallback},
      {"no file", std::nullopt, fallback},
  };
  for (const RelayCase& c : cases) {
    // A new home for each case keeps one case's file from being seen by the next, which matters
    // most for the case with no file.
    TempHome home;
    if (c.file) write_file(home.dir() / ".halvern" / "machine.json", *c.file);
    EXPECT_EQ(account_view_url(DEFAULT_RELAY), c.account_view) << c.label;
  }
}

// Only a regular file of at most 64 KiB is read; anything else counts as no file, and must not
// block the menu's thread (a named pipe) or make it read without end (/dev/zero).
TEST(AccountView, MachineFileKindsAndSizes) {
  namespace fs = std::filesystem;
  const std::string json = R"({"relay_url":"https://relay.example"})";
  const std::string relay = "https://relay.example";
  const std::string fallback(DEFAULT_RELAY);
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string want;
  };
  // The two size cases pad the JSON with spaces, which are allowed after a value, so only the
  // length can decide. The text is 37 bytes long, so 65499 spaces reach 65536 exactly and one more
  // goes over.
  const std::vector<Case> cases = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fallback},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       fallback},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, fallback},
      {"link to a regular file",
       [&](const fs::path& p) {
         // The link target is relative and resolves from the link's own directory, so real.json
         // has to lie beside it.
         write_file(p.parent_path() / "real.json", json);
         fs::create_symlink("real.json", p);
       },
       relay},
      {"64 KiB",
       [&](const fs::path& p) { write_file(p, json + std::string(65536 - json.size(), ' ')); },
       relay},
      {"one byte over 64 KiB",
       [&](const fs::path& p) { write_file(p, json + std::string(65537 - json.size(), ' ')); },
       fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    // mkfifo, create_symlink and create_directory do not make missing parents, so the directory
    // must exist before the case runs.
    fs::create_directories(home.dir() / ".halvern");
    c.make(home.dir() / ".halvern" / "machine.json");
    const testing::BoundedCall got =
        testing::call_bounded([&] { return relay_url(DEFAULT_RELAY); });
    // Checked apart from the value, so that a call that fails to return shows up as such and not
    // just as a wrong relay.
    EXPECT_STREQ(testing::to_string(got.end), "returned");
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(AccountView, UnreadableMachineFileGivesDefault) {
  // Mode 0 does not stop root from opening the file, so the default would not be returned.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempHome home;
  const auto file = home.dir() / ".halvern" / "machine.json";
  write_file(file, R"({"relay_url":"https://x"})");
  ::chmod(file.c_str(), 0);
  EXPECT_EQ(relay_url(DEFAULT_RELAY), DEFAULT_RELAY);
}

// Without an absolute HOME the relay is the default, never one read from a file found from the
// working directory (where one waits here for an empty or relative HOME to pick up).
TEST(AccountView, WithoutAnAbsoluteHomeIsTheDefault) {
  TempHome home;
  write_file(home.dir() / ".halvern" / "machine.json", R"({"relay_url":"https://home.example"})");
  // With this home as working directory, an empty HOME would lead to the first file and "rel" to
  // this one. Their different addresses show which was wrongly read.
  write_file(home.dir() / "rel" / ".halvern" / "machine.json",
             R"({"relay_url":"https://relative.example"})");
  const testing::InDirectory in_home(home.dir());
  for (const auto& value : testing::NOT_ABSOLUTE_HOMES) {
    SCOPED_TRACE(testing::home_label(value));
    testing::set_home(value);
    EXPECT_EQ(relay_url(DEFAULT_RELAY), DEFAULT_RELAY);
  }
  testing::set_home(home.dir().string());
  // The same file is found once HOME is absolute, which shows that the defaults above came from
  // HOME and not from an unusable file.
  EXPECT_EQ(relay_url(DEFAULT_RELAY), "https://home.example");
}

}  // namespace
}  // namespace halvern
