#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "manage/commands.h"
#include "manage/process.h"
#include "support/temp_home.h"

namespace halvern {

/// The test process's environment as it is now, which the tests set up with setenv.
inline Environment here() { return Environment::of_process(); }

inline void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << (outcome.ok ? "success " : "failure ")
      << nlohmann::json(outcome.text)
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline void PrintTo(const CommandReply& reply, std::ostream* os) {
  static constexpr const char* kinds[] = {"NotHandled", "Resolved", "Rejected"};
  *os << kinds[static_cast<int>(reply.kind)] << ' ' << reply.json;
}

}  // namespace halvern

namespace halvern::testing {

namespace fs = std::filesystem;

inline fs::path source_dir() { return fs::path(HALVERN_SOURCE_DIR); }
inline fs::path standin_halvern() { return source_dir() / "tests" / "standin" / "halvern"; }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

inline unsigned mode_of(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

/// A throwaway root holding HOME (root/home) for one test; the environment variables a test sets
/// through `set_env` are restored afterwards, HOME last.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.dir().empty());
    root_ = temp_.dir();
    home_ = root_ / "home";
    fs::create_directory(home_);
    set_env("HOME", home_.string());
  }

  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  fs::path bin_dir() const { return home_ / ".local" / "bin"; }
  fs::path target() const { return bin_dir() / "halvern"; }

  /// Writes a POSIX sh script as the installed daemon command line.
  void install_script(const std::string& body) {
    fs::create_directories(bin_dir());
    write_script(target(), body);
  }

  /// Installs the shared stand-in command line, logging its argument lists to `log()`.
  void install_standin() {
    ASSERT_TRUE(fs::exists(standin_halvern())) << standin_halvern();
    fs::create_directories(bin_dir());
    fs::copy_file(standin_halvern(), target(), fs::copy_options::overwrite_existing);
    fs::permissions(target(), fs::perms(0755));
    use_standin_log();
  }

  /// Points the stand-in's argument log at `log()` and clears anything that would change what
  /// the stand-in does.
  void use_standin_log() {
    set_env("HALVERN_STANDIN_LOG", log().string());
    for (const char* name :
         {"HALVERN_STANDIN_STDOUT", "HALVERN_STANDIN_STDERR", "HALVERN_STANDIN_EXIT",
          "HALVERN_STANDIN_SIGNAL", "HALVERN_STANDIN_DELAY", "HALVERN_STANDIN_DAEMON"}) {
      set_env(name, std::nullopt);
    }
  }

  fs::path log() const { return root_ / "standin.log"; }

  /// The argument lists the stand-in was run with, one per run, in order.
  std::vector<std::vector<std::string>> logged_runs() const {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      runs.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return runs;
  }

  /// A copy of the probe program in a fresh directory `name` under the test's root, so that
  /// what lies beside it is up to the test.
  fs::path place_probe(const std::string& name) {
    return copy_probe(root_ / name / "manage_probe");
  }

  /// A copy of the probe program at `path`, its directories made.
  static fs::path copy_probe(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(MANAGE_PROBE, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  /// Runs the probe and reads the JSON object it prints.
  static nlohmann::json run_probe(const fs::path& probe, const std::vector<std::string>& args) {
    const Outcome out = run_program(probe.string(), args, here());
    EXPECT_TRUE(out.ok) << out.text;
    nlohmann::json value = nlohmann::json::parse(out.text, nullptr, false);
    EXPECT_TRUE(value.is_object()) << out.text;
    return value;
  }

  TempHome temp_;
  fs::path root_;
  fs::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace halvern::testing
