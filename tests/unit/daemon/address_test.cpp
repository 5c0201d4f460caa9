/*
 * Checks how daemon_url() finds its base URL: it reads the address file under HOME and falls back
 * to DEFAULT_DAEMON_URL when there is no usable file or its text is refused. Each test prepares a
 * TempHome, puts a file, a link or nothing in place and compares what the call returns.
 * daemon_url() takes no argument, so HOME and the file are the only input and must be set up
 * before the call.
 */
#include "daemon/address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/bounded_call.h"
#include "support/home_policy.h"
#include "support/temp_home.h"

namespace halvern {
namespace {

using testing::TempHome;

const std::string kDefault(DEFAULT_DAEMON_URL);

// Pins the literal text, since the other tests compare with kDefault and would follow a changed
// constant.
TEST(DaemonUrl, DefaultIsLoopback7777) { EXPECT_EQ(kDefault, "http://127.0.0.1:7777"); }

TEST(DaemonUrl, FileContents) {
  struct Case {
    std::string what;
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"blanks and line break trimmed", "  http://127.0.0.1:9000\n", "http://127.0.0.1:9000"},
      {"CRLF and tabs trimmed", "\t\r\nhttp://127.0.0.1:9000\r\n", "http://127.0.0.1:9000"},
      {"no-break space and ideographic space trimmed", "\xC2\xA0http://127.0.0.1:9000\xE3\x80\x80",
       "http://127.0.0.1:9000"},
      {"next line and line separator trimmed", "\xC2\x85http://127.0.0.1:9000\xE2\x80\xA8",
       "http://127.0.0.1:9000"},
      {"zero width space is not white space", "\xE2\x80\x8Bhttp://127.0.0.1:9000", kDefault},
      {"trailing slash kept", "http://127.0.0.1:9000/\n", "http://127.0.0.1:9000/"},
      {"scheme alone accepted", "http://", "http://"},
      {"inner text kept as is", "http://local host:1/x y", "http://local host:1/x y"},
      {"https refused", "https://127.0.0.1:9000", kDefault},
      {"upper-case scheme refused", "HTTP://127.0.0.1:9000", kDefault},
      {"no scheme refused", "127.0.0.1:9000", kDefault},
      {"too short", "http:/", kDefault},
      {"empty file", "", kDefault},
      {"white space only", " \n\t\xE3\x80\x80\n", kDefault},
      {"invalid UTF-8", "http://127.0.0.1:9000\xFF", kDefault},
      {"truncated UTF-8 sequence", "http://127.0.0.1:9000\xE3\x80", kDefault},
      {"encoded surrogate", "http://127.0.0.1:9000\xED\xA0\x80", kDefault},
  };
  // One home serves all rows, so a refused row that follows an accepted one also shows that no
  // earlier address is kept.
  TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    home.write_addr(c.file);
    EXPECT_EQ(daemon_url(), c.want);
  }
}

TEST(DaemonUrl, NoAddressFile) {
  TempHome home;
  EXPECT_EQ(daemon_url(), kDefault);
  std::filesystem::create_directories(home.addr_dir());
  EXPECT_EQ(daemon_url(), kDefault);
}

// Only a regular file of at most 64 KiB is read. Anything else counts as no file, and must not
// block the reader (a named pipe blocks an ordinary open until a writer comes) or make it read
// without end (/dev/zero).
TEST(DaemonUrl, FileKindsAndSizes) {
  namespace fs = std::filesystem;
  const std::string addr = "http://127.0.0.1:9000";
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kDefault},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       kDefault},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, kDefault},
      {"link to a regular file",
       [&](const fs::path& p) {
         // The link's target is relative and resolves against the link's own directory, so the
         // real file must lie beside it.
         testing::write_file(p.parent_path() / "real.addr", addr);
         fs::create_symlink("real.addr", p);
       },
       addr},
      {"64 KiB",
       [&](const fs::path& p) {
         // The address has 21 bytes, so 65515 line breaks fill the file to exactly 65536, and
         // trimming removes them again.
         testing::write_file(p, addr + std::string(65536 - addr.size(), '\n'));
       },
       addr},
      {"one byte over 64 KiB",
       [&](const fs::path& p) {
         // The default is wanted here because an oversized file is refused, not cut: its first 64
         // KiB would still trim to the address.
         testing::write_file(p, addr + std::string(65537 - addr.size(), '\n'));
       },
       kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home for each case, as mkfifo and create_symlink fail when the name is already
    // taken.
    TempHome home;
    fs::create_directories(home.addr_dir());
    c.make(home.addr_file());
    const testing::BoundedCall got = testing::call_bounded(daemon_url);
    EXPECT_STREQ(testing::to_string(got.end), "returned");
    EXPECT_EQ(got.value, c.want);
  }
}

// The file holds a good address, so the default can only come from the failed read.
TEST(DaemonUrl, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempHome home;
  home.write_addr("http://127.0.0.1:9000");
  ::chmod(home.addr_file().c_str(), 0);
  EXPECT_EQ(daemon_url(), kDefault);
}

TEST(DaemonUrl, HomeWithTrailingSlash) {
  TempHome home;
  home.write_addr("http://127.0.0.1:9000");
  ::setenv("HOME", (home.dir().string() + "/").c_str(), 1);
  EXPECT_EQ(daemon_url(), "http://127.0.0.1:9000");
}

TEST(DaemonUrl, FollowsTheFileOnEveryCall) {
  TempHome home;
  home.write_addr("http://127.0.0.1:9000");
  EXPECT_EQ(daemon_url(), "http://127.0.0.1:9000");
  home.write_addr("http://127.0.0.1:9001");
  EXPECT_EQ(daemon_url(), "http://127.0.0.1:9001");
  std::filesystem::remove(home.addr_file());
  EXPECT_EQ(daemon_url(), kDefault);
}

// Without an absolute HOME the address is the default, never a file found from the working
// directory (where one waits here for an empty or relative HOME to pick up).
TEST(DaemonUrl, WithoutAnAbsoluteHomeIsTheDefault) {
  TempHome home;
  home.write_addr("http://127.0.0.1:9000");
  // The two files name different ports, so a failure shows which one was picked up: 9000 through
  // an empty HOME, 9001 through "rel".
  testing::write_file(home.dir() / "rel" / ".halvern" / "daemon.addr", "http://127.0.0.1:9001");
  const testing::InDirectory in_home(home.dir());
  for (const auto& value : testing::NOT_ABSOLUTE_HOMES) {
    SCOPED_TRACE(testing::home_label(value));
    testing::set_home(value);
    EXPECT_EQ(daemon_url(), kDefault);
  }
  // With HOME absolute again the same file is read, so the defaults above were due to HOME alone.
  testing::set_home(home.dir().string());
  EXPECT_EQ(daemon_url(), "http://127.0.0.1:9000");
}

}  // namespace
}  // namespace halvern
