#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvern::testing {

/// HOME values that name no absolute directory: unset (nothing), empty and relative ones. The
/// app treats each as having no home, never as a path from the working directory.
inline const std::vector<std::optional<std::string>> NOT_ABSOLUTE_HOMES = {
    std::nullopt, std::string(), std::string("rel"), std::string("./rel")};

/// Sets HOME to `home`, or unsets it for nothing.
inline void set_home(const std::optional<std::string>& home) {
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

/// How a HOME value shows in a test's trace.
inline std::string home_label(const std::optional<std::string>& home) {
  return home ? "HOME=\"" + *home + "\"" : "HOME unset";
}

/// Makes `dir` the working directory for the life of the object.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace halvern::testing
