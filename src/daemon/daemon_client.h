#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "daemon/records.h"

namespace halvern {

/// The tray's client for the daemon's three read-only endpoints. One HTTP client (and so one
/// kept-alive connection) for its owner's whole life; the address is resolved on every request.
/// Every failure gives absent or empty, silently.
///
/// Before each state request, which begins every poll, it looks at who listens on the daemon's
/// loopback address (Linux; two reads of the kernel's socket tables): a listener of another user
/// than the person or root is not the person's daemon and is sent nothing, as if no daemon ran,
/// until a later state request finds otherwise.
class DaemonClient {
 public:
  /// Another user's listener on the daemon's address.
  struct ForeignListener {
    std::string url;  // the daemon's address it holds
    unsigned uid = 0;
    bool operator==(const ForeignListener&) const = default;
  };

  struct Limits {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds total{10000};
    /// Longest reply body read, in bytes; a longer one is a failure. The daemon's largest
    /// reply, the harness list, is a few hundred bytes per harness, so 8 MiB leaves room for tens
    /// of thousands while a body that never ends costs at most this much memory.
    std::size_t max_body = std::size_t{8} << 20;
  };

  DaemonClient();
  explicit DaemonClient(Limits limits);
  /// A client whose request in flight is abandoned (as a failure) once `cancel` is requested, so
  /// a daemon that accepts and never answers cannot hold up quitting for the whole time limit.
  DaemonClient(Limits limits, std::stop_token cancel);
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  /// GET /api/state, decoded whatever the status code.
  std::optional<State> state();
  /// GET /api/harnesses, decoded whatever the status code; empty on any failure.
  std::vector<Harness> harnesses();
  /// GET /api/connect; only a 2xx reply is read.
  std::optional<Connect> connect();
  /// The foreign listener the last request found in the daemon's place, if that is why it was not
  /// sent.
  std::optional<ForeignListener> foreign_listener() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvern
