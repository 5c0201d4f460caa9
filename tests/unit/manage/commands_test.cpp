#include "manage/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = CommandReply::Kind;
using Runs = std::vector<std::vector<std::string>>;

// Replies carry JSON, so plain text is expected quoted and escaped: `say "no"` becomes `"say
// \"no\""`.
std::string json_text(const std::string& text) { return json(text).dump(); }

// What the JSON reader says when it refuses `text`, less its "[json.exception.<kind>.<id>] " tag.
// A refused call carries the reader's reason to the person, and its wording is the installed
// library's to choose: the expectation asks the library rather than quoting one version of it.
std::string readers_reason(const std::string& text) {
  try {
    // Text that parses makes the expectation itself wrong, so the test fails here instead of going
    // on to compare with an empty reason.
    const json taken = json::parse(text);
    ADD_FAILURE() << "the reader took " << text << " as " << taken.dump();
    return {};
  } catch (const json::exception& e) {
    const std::string what = e.what();
    const std::size_t tag_end = what.find("] ");
    EXPECT_TRUE(what.starts_with("[json.exception.") && tag_end != std::string::npos) << what;
    EXPECT_GT(what.size(), tag_end + 2) << "the reader gave no reason for " << text;
    // Skips the closing bracket and the space after it, two characters, to keep only the reason.
    return what.substr(tag_end + 2);
  }
}

class Dispatch : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    use_standin_log();
  }

  // The environment is taken afresh for each call, so a set_env between two calls takes effect in
  // the second.
  CommandReply call(std::string_view name, std::string_view args) {
    return dispatch_command(name, args, opener_, here());
  }

  std::vector<std::string> opened_;
  // Unset means the opener succeeds. When set, the opener still records the address before it
  // returns this error.
  std::optional<std::string> open_error_;
  // Reads open_error_ when it is called, so a test can change the result between calls.
  UrlOpener opener_ = [this](const std::string& url) {
    opened_.push_back(url);
    return open_error_;
  };
};

TEST_F(Dispatch, OnlyTheSixExactNamesAreHandled) {
  install_standin();
  // The last name is nine characters long with a NUL at its end; a comparison that stopped at the
  // NUL would take it for `app_info`.
  for (const std::string& name : std::vector<std::string>{
           "App_Info", "app_info ", " app_info", "APP_INFO", "open-url", "openUrl", "install", "",
           "unknown", std::string("app_info\0", 9)}) {
    // A default-constructed reply is how the dispatcher says that the name is not one of its own.
    EXPECT_EQ(call(name, R"({"url":"https://example.test"})"), CommandReply{}) << name;
  }
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(Dispatch, AppInfoReportsBothVersionsWhateverTheArguments) {
  // Replies are compared as text, so the key order counts: the JSON library's default object sorts
  // its keys, which puts `min_daemon` before `version`.
  const CommandReply want{Kind::Resolved, R"({"min_daemon":"0.4.3","version":"0.2.0"})"};
  for (const char* args : {"{}", "null", "not json", R"({"port":1})", "[1,2]", ""}) {
    EXPECT_EQ(call("app_info", args), want) << args;
  }
}

TEST_F(Dispatch, RestartAndUpgradeReportTheDaemonsOutcome) {
  // Nothing is installed yet, so both commands must fail by naming the missing target, and no log
  // may appear.
  const std::string missing = json_text(target().string() + " is not installed");
  EXPECT_EQ(call("restart_daemon", "{}"), (CommandReply{Kind::Rejected, missing}));
  EXPECT_EQ(call("upgrade_daemon", "{}"), (CommandReply{Kind::Rejected, missing}));
  EXPECT_FALSE(fs::exists(log()));

  install_standin();
  // Restart ignores its arguments: the port given here does not show up in the logged run, which
  // is plain `service install`.
  EXPECT_EQ(
      call("restart_daemon", R"({"port":7777})"),
      (CommandReply{Kind::Resolved,
                    json_text("service installed; daemon listening on http://127.0.0.1:7777")}));
  EXPECT_EQ(call("upgrade_daemon", "garbage"),
            (CommandReply{Kind::Resolved, json_text("halvern is up to date (v0.4.3)")}));
  // Covers two things at once: the final line break is dropped from the error, and its quotes are
  // escaped in the JSON reply.
  set_env("HALVERN_STANDIN_STDERR", "halvern: \"no\" network\n");
  set_env("HALVERN_STANDIN_EXIT", "4");
  EXPECT_EQ(call("upgrade_daemon", "{}"),
            (CommandReply{Kind::Rejected, R"("halvern: \"no\" network")"}));
  EXPECT_EQ(logged_runs(), (Runs{{"service", "install"}, {"upgrade"}, {"upgrade"}}));
}

TEST_F(Dispatch, OpenUrlHandsTheTextOverUnchanged) {
  struct Case {
    std::string args;
    CommandReply want;
    // What the opener must have received; an empty list means it was never called.
    std::vector<std::string> opened;
  };
  const std::string prefix = "invalid args `url` for command `open_url`: ";
  // A good `url` does not help when the text as a whole fails to parse: `1e400` is too large for a
  // double, and a second object after the first is stray text. An array parses but has no fields,
  // so `url` is missing; a null `url` is present and has the wrong type.
  const std::vector<Case> cases = {
      {R"({"url":"https://halvern.dev/account?a=b&c=d e"})",
       {Kind::Resolved, "null"},
       {"https://halvern.dev/account?a=b&c=d e"}},
      {R"({"url":""})", {Kind::Resolved, "null"}, {""}},
      {R"({"url":"not an address","port":"ignored"})",
       {Kind::Resolved, "null"},
       {"not an address"}},
      {"{}", {Kind::Rejected, json_text(prefix + "missing field `url`")}, {}},
      // Arguments the JSON reader refuses are not an empty object; the reader's reason is given.
      {"not json", {Kind::Rejected, json_text(prefix + readers_reason("not json"))}, {}},
      {R"({"url":"https://x","n":1e400})",
       {Kind::Rejected, json_text(prefix + readers_reason(R"({"url":"https://x","n":1e400})"))},
       {}},
      {R"({"url":"https://x"} {"url":"https://y"})",
       {Kind::Rejected,
        json_text(prefix + readers_reason(R"({"url":"https://x"} {"url":"https://y"})"))},
       {}},
      {R"(["https://x"])", {Kind::Rejected, json_text(prefix + "missing field `url`")}, {}},
      {R"({"url":5})",
       {Kind::Rejected, json_text(prefix + "invalid type: integer `5`, expected a string")},
       {}},
      {R"({"url":null})",
       {Kind::Rejected, json_text(prefix + "invalid type: null, expected a string")},
       {}},
      {R"({"url":["https://x"]})",
       {Kind::Rejected, json_text(prefix + "invalid type: sequence, expected a string")},
       {}},
  };
  for (const Case& c : cases) {
    // The record belongs to the fixture and would otherwise carry over from one case to the next.
    opened_.clear();
    EXPECT_EQ(call("open_url", c.args), c.want) << c.args;
    EXPECT_EQ(opened_, c.opened) << c.args;
  }
}

TEST_F(Dispatch, OpenUrlRejectsWithTheOpenersError) {
  open_error_ = "no application knows how to open this address";
  EXPECT_EQ(
      call("open_url", R"({"url":"x"})"),
      (CommandReply{Kind::Rejected, json_text("no application knows how to open this address")}));
  // The byte FF cannot occur in UTF-8, so the reply shows the replacement character, EF BF BD, in
  // its place. The expectation is spelled out because json_text would throw on such input.
  open_error_ = "bad \xFF byte";
  EXPECT_EQ(call("open_url", R"({"url":"x"})"),
            (CommandReply{Kind::Rejected, "\"bad \xEF\xBF\xBD byte\""}));

  const UrlOpener throwing = [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("opener broke");
  };
  // Calls the dispatcher directly because call() passes the recording opener. An exception from an
  // opener must turn into a rejection with its message.
  EXPECT_EQ(dispatch_command("open_url", R"({"url":"x"})", throwing, here()),
            (CommandReply{Kind::Rejected, json_text("opener broke")}));
}

// install_daemon and daemon_bundled depend on what lies beside the running program, so they run
// inside a copy of the probe.
class DispatchCarried : public Dispatch {
 protected:
  // The returned object's `json` field is itself JSON text held in a string, so a test compares it
  // with `"false"`, not with a boolean.
  json dispatch(const fs::path& probe, const std::string& name, const std::string& args) {
    return run_probe(probe, {"dispatch", name, args});
  }
};

TEST_F(DispatchCarried, DaemonBundledFollowsTheCarriedBinary) {
  const fs::path probe = place_probe("app");
  EXPECT_EQ(dispatch(probe, "daemon_bundled", "{}")["json"], "false");
  EXPECT_EQ(dispatch(probe, "install_daemon", R"({"port":7777})"),
            (json{{"kind", "Rejected"},
                  {"json", json_text("this build does not bundle the daemon")},
                  {"opened", json::array()}}));

  // The same probe now finds a daemon beside it; the directory's content decides the answer, not
  // anything fixed in the program.
  fs::copy_file(testing::standin_halvern(), probe.parent_path() / "halvern");
  EXPECT_EQ(dispatch(probe, "daemon_bundled", "{}")["json"], "true");
  // Neither the two questions nor the failed install may have started the command line.
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(DispatchCarried, InstallDecodesThePortBeforeAnythingRuns) {
  const fs::path probe = place_probe("app");
  fs::copy_file(testing::standin_halvern(), probe.parent_path() / "halvern");
  const std::string prefix = "invalid args `port` for command `install_daemon`: ";
  struct Case {
    std::string args;
    std::optional<std::vector<std::string>> argv;  // the run, when the call is accepted
    std::string reason;                            // the rejection, when it is not
  };
  // Accepted ports run from 0 to 65535, so 65535 passes while 65536 and -1 do not. Null and a
  // missing field both mean no `--port`, whereas 0 is passed on as a port. `7777.0` is refused
  // despite being whole, because JSON reads it as a floating point number. Fields other than
  // `port` may hold values of any type, as `"url":1` shows, but must still parse.
  const std::vector<Case> cases = {
      {R"({"port":null})", std::vector<std::string>{"service", "install"}, ""},
      {"{}", std::vector<std::string>{"service", "install"}, ""},
      {R"({"port":7777})", std::vector<std::string>{"service", "install", "--port", "7777"}, ""},
      {R"({"port":0,"url":1})", std::vector<std::string>{"service", "install", "--port", "0"}, ""},
      {R"({"port":65535})", std::vector<std::string>{"service", "install", "--port", "65535"}, ""},
      {R"({"port":70000})", std::nullopt, "invalid value: integer `70000`, expected u16"},
      {R"({"port":65536})", std::nullopt, "invalid value: integer `65536`, expected u16"},
      {R"({"port":-1})", std::nullopt, "invalid value: integer `-1`, expected u16"},
      {R"({"port":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u16"},
      {R"({"port":7777.0})", std::nullopt, "invalid type: floating point `7777.0`, expected u16"},
      {R"({"port":"7777"})", std::nullopt, "invalid type: string \"7777\", expected u16"},
      {R"({"port":true})", std::nullopt, "invalid type: boolean `true`, expected u16"},
      {R"({"port":{}})", std::nullopt, "invalid type: map, expected u16"},
      {R"({"port":[7777]})", std::nullopt, "invalid type: sequence, expected u16"},
      // Text the JSON reader refuses is no empty object: it must not install with no port.
      {R"({"port":1e400})", std::nullopt, readers_reason(R"({"port":1e400})")},
      {R"({"port":7777,"other":-1e400})", std::nullopt,
       readers_reason(R"({"port":7777,"other":-1e400})")},
      {"not json", std::nullopt, readers_reason("not json")},
      {"", std::nullopt, readers_reason("")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A home for each case: an install from an earlier case would otherwise satisfy the check for
    // the binary or break the one for an empty home.
    const fs::path home = root_ / ("home" + std::to_string(i));
    fs::create_directory(home);
    set_env("HOME", home.string());
    // Starts each case without a log; removing one that does not exist is no error.
    fs::remove(log());

    const json got = dispatch(probe, "install_daemon", c.args);
    if (c.argv) {
      EXPECT_EQ(got["kind"], "Resolved") << c.args << ": " << got.dump();
      EXPECT_EQ(logged_runs(), (Runs{*c.argv})) << c.args;
      EXPECT_TRUE(fs::exists(home / ".local" / "bin" / "halvern")) << c.args;
    } else {
      EXPECT_EQ(got["kind"], "Rejected") << c.args;
      EXPECT_EQ(got["json"], json_text(prefix + c.reason)) << c.args;
      EXPECT_FALSE(fs::exists(log())) << c.args;
      // A rejected port must leave no trace, not even the directories an install creates.
      EXPECT_TRUE(fs::is_empty(home)) << c.args;
    }
  }
}

TEST_F(DispatchCarried, InstallResolvesWithTheSuccessText) {
  const fs::path probe = place_probe("app");
  fs::copy_file(testing::standin_halvern(), probe.parent_path() / "halvern");
  // With a silent service the reply still ends in the line break that follows the install's own
  // sentence.
  set_env("HALVERN_STANDIN_STDOUT", "");
  EXPECT_EQ(dispatch(probe, "install_daemon", "{}")["json"],
            json_text("installed " + target().string() + " and started the service\n"));
}

// A TMPDIR left over from another session changes nothing: the output goes to /tmp instead, and
// the page gets the install's own text.
TEST_F(DispatchCarried, InstallSucceedsWhateverTmpdirNames) {
  const fs::path probe = place_probe("app");
  fs::copy_file(testing::standin_halvern(), probe.parent_path() / "halvern");
  set_env("HALVERN_STANDIN_STDOUT", "service started");
  const fs::path file = root_ / "a-file";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the probe runs.
  std::ofstream(file.string()) << "not a directory";
  // Three kinds of unusable directory: one that does not exist, a regular file, and `/proc`, which
  // exists but takes no new files.
  for (const std::string& tmpdir :
       {(root_ / "gone").string(), file.string(), std::string("/proc")}) {
    SCOPED_TRACE(tmpdir);
    set_env("TMPDIR", tmpdir);
    // Later rounds install over the binary from the first and must give the same text.
    EXPECT_EQ(dispatch(probe, "install_daemon", "{}"),
              (json{{"kind", "Resolved"},
                    {"json", json_text("installed " + target().string() +
                                       " and started the service\nservice started")},
                    {"opened", json::array()}}));
  }
}

}  // namespace
}  // namespace halvern
