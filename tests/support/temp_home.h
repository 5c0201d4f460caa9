#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace halvern::testing {

/// Writes `text` byte for byte to `path`, creating its directories; replaces the file in one
/// rename so a reader on another thread never sees it half written.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

/// A throwaway directory set as HOME for the life of the object; the old HOME comes back after.
class TempHome {
 public:
  TempHome() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "halvern-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path addr_dir() const { return dir_ / ".halvern"; }
  std::filesystem::path addr_file() const { return addr_dir() / "daemon.addr"; }

  /// Writes `text` byte for byte as the daemon's address file.
  void write_addr(std::string_view text) const { write_file(addr_file(), text); }
  /// Points the address file at `url`, as a daemon writes it (with a line feed).
  void point_at(const std::string& url) const { write_addr(url + "\n"); }

 private:
  std::optional<std::string> old_;
  std::filesystem::path dir_;
};

}  // namespace halvern::testing
