#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

/// An environment as a value: NAME=value entries in the order they came, each name once. What
/// the app starts (the browser, the daemon's command line) gets the person's environment from one
/// of these, handed in as its envp, so that nothing ever has to change the process's own
/// environment once other threads may read it (glibc's setenv is not safe against a concurrent
/// getenv).
class Environment {
 public:
  Environment() = default;
  /// Entries as envp holds them; one without '=' or with an empty name is dropped, and so is a
  /// name given again (getenv reads the first).
  explicit Environment(const std::vector<std::string>& entries);
  /// A copy of this process's environment. Call it before other threads may change it.
  static Environment of_process();

  std::optional<std::string> get(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  /// A copy without `name`.
  Environment without(std::string_view name) const;
  const std::vector<std::string>& entries() const { return entries_; }

  /// The entries as a null-terminated envp, pointing into this value: valid while it lives
  /// unchanged.
  std::vector<char*> envp() const;

  bool operator==(const Environment&) const = default;

 private:
  std::vector<std::string>::iterator find(std::string_view name);
  std::vector<std::string> entries_;
};

/// The person's environment, for what the app starts: set once by each program's main before
/// any thread starts, read-only afterwards. Until set, the process's environment at its start.
const Environment& person_environment();
void set_person_environment(Environment env);

}  // namespace halvern
