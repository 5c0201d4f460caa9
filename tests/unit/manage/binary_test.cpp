#include "manage/binary.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace halvern {
namespace {

using testing::HomeFixture;
namespace fs = std::filesystem;

using InstallTarget = HomeFixture;

TEST_F(InstallTarget, JoinsHomeWithLocalBin) {
  EXPECT_EQ(install_target(), home_ / ".local" / "bin" / "halvern");
  set_env("HOME", "/Users/someone");
  EXPECT_EQ(install_target().native(), "/Users/someone/.local/bin/halvern");
}

TEST_F(InstallTarget, IsRelativeWhenHomeIsUnsetOrEmpty) {
  set_env("HOME", std::nullopt);
  EXPECT_EQ(install_target().native(), ".local/bin/halvern");
  set_env("HOME", "");
  EXPECT_EQ(install_target().native(), ".local/bin/halvern");
}

using SidecarPath = HomeFixture;

// The probe is a copy, not a link, so the directory the system reports for it is the one made
// here; entries named `halvern` beside it decide the answer.
TEST_F(SidecarPath, FindsAnyEntryBesideTheExecutableThatResolves) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& entry)> make;
    bool found;
  };
  const fs::path outside = root_ / "elsewhere";
  testing::write_file(outside, "binary");
  const std::vector<Case> cases = {
      {"none", [](const fs::path&) {}, false},
      {"file", [](const fs::path& e) { testing::write_file(e, "binary"); }, true},
      {"directory", [](const fs::path& e) { fs::create_directory(e); }, true},
      {"link-to-file", [&](const fs::path& e) { fs::create_symlink(outside, e); }, true},
      {"dangling-link", [&](const fs::path& e) { fs::create_symlink(root_ / "missing", e); },
       false},
  };
  for (const Case& c : cases) {
    const fs::path probe = place_probe(c.name);
    const fs::path entry = probe.parent_path() / "halvern";
    c.make(entry);
    const nlohmann::json got = run_probe(probe, {"sidecar"});
    if (c.found) {
      EXPECT_EQ(got["sidecar"], (fs::canonical(probe.parent_path()) / "halvern").native())
          << c.name;
    } else {
      EXPECT_TRUE(got["sidecar"].is_null()) << c.name << ": " << got.dump();
    }
  }
}

}  // namespace
}  // namespace halvern
