/*
 * Keeps environment variables as a list of NAME=value strings, matched by a linear scan on the
 * text before the first '='. The constructor filters raw entries, and the editing methods go
 * through the same name lookup. One process-wide value starts as a copy of environ; the last two
 * functions read and replace it without a lock, so replacing it must come before other threads
 * read it.
 */
#include "base/environment.h"

#include <algorithm>
#include <utility>

extern char** environ;

namespace halvern {
namespace {

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Taken while the program loads, before main and before any thread, so that a program that never
// sets the person's environment still hands on the one it was started with.
Environment& person() {
  static Environment value = Environment::of_process();
  return value;
}
// A function-local static is built on first use; binding this reference makes that first use
// happen during static initialization.
[[maybe_unused]] const Environment& taken_at_load = person();

}  // namespace

Environment::Environment(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::size_t at = entry.find('=');
    if (at == std::string::npos || at == 0) continue;
    // getenv reads the first of a name given twice.
    if (find(std::string_view(entry).substr(0, at)) != entries_.end()) continue;
    entries_.push_back(entry);
  }
}

Environment Environment::of_process() {
  std::vector<std::string> entries;
  for (char** each = environ; each && *each; ++each) entries.emplace_back(*each);
  return Environment(entries);
}

std::vector<std::string>::iterator Environment::find(std::string_view name) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [name](const std::string& entry) { return name_of(entry) == name; });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const std::string& entry : entries_) {
    // The extra 1 skips the '=': for PATH, "PATH=/bin" is cut at 5 and gives "/bin", while "PATH="
    // gives an empty string rather than nothing.
    if (name_of(entry) == name) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  // A replaced entry keeps its position; a new name goes last.
  if (const auto found = find(name); found != entries_.end()) {
    *found = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
}

void Environment::remove(std::string_view name) {
  if (const auto found = find(name); found != entries_.end()) entries_.erase(found);
}

Environment Environment::without(std::string_view name) const {
  Environment copy = *this;
  copy.remove(name);
  return copy;
}

std::vector<char*> Environment::envp() const {
  std::vector<char*> envp;
  envp.reserve(entries_.size() + 1);
  for (const std::string& entry : entries_) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  return envp;
}

const Environment& person_environment() { return person(); }

void set_person_environment(Environment env) { person() = std::move(env); }

}  // namespace halvern
