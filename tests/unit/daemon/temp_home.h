#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::testing {

/// A throwaway directory set as HOME for the life of the object; the old HOME comes back after.
class TempHome {
 public:
  TempHome() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "halvern-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path addr_dir() const { return dir_ / ".halvern"; }
  std::filesystem::path addr_file() const { return addr_dir() / "daemon.addr"; }

  /// Writes `text` byte for byte as the daemon's address file.
  void write_addr(std::string_view text) const {
    std::filesystem::create_directories(addr_dir());
    std::ofstream out(addr_file(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

 private:
  std::optional<std::string> old_;
  std::filesystem::path dir_;
};

}  // namespace halvern::testing
