#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace halvern::testing {

/// Polls `done` until it holds or a generous deadline passes; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace halvern::testing
