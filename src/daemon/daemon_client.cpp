#include "daemon/daemon_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "base/portable.h"
#include "daemon/address.h"
#include "daemon/decode.h"
#include "daemon/listener.h"

namespace halvern {
namespace {

// curl_global_init is not safe to race with itself on every libcurl build; a function-local
// static runs it exactly once whichever thread gets here first.
void init_curl_once() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// libcurl opens its sockets without close-on-exec on some builds (Debian 12's 7.88 among them),
// and every program this process starts (the window, the daemon's command line) would hold the
// kept-alive connection to the daemon.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
#if !HALVERN_PORTABLE && defined(SOCK_CLOEXEC)
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  // macOS has no SOCK_CLOEXEC. A socket whose flag cannot be set is not handed to libcurl.
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
#endif
}

}  // namespace

struct DaemonClient::Impl {
  CURL* easy = nullptr;
  Limits limits;
  std::string body;
  bool only_2xx = false;  // stop reading at once when the status says the body is of no use
  std::stop_token cancel;
  std::optional<ForeignListener> foreign;

  // libcurl asks this about once a second even while it waits for bytes; non-zero aborts.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(self)->cancel.stop_requested() ? 1 : 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    try {
      if (impl->only_2xx) {
        long status = 0;
        curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &status);
        if (!is_2xx(status)) return 0;  // aborts the transfer
      }
      const std::size_t n = size * count;
      // A body without a declared length gets past CURLOPT_MAXFILESIZE; a short count ends it.
      if (n > impl->limits.max_body - impl->body.size()) return 0;
      impl->body.append(data, n);
      return n;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // GET base URL + path. The body, or nothing on any failure of the request itself.
  // `look`: find out first who listens on the daemon's address; otherwise the last finding holds.
  std::optional<std::string> get(std::string_view path, bool need_2xx, bool look) {
    if (easy == nullptr || cancel.stop_requested()) return std::nullopt;
    try {
      const std::string base = daemon_url();
      // Another user's program on the daemon's port while the person's daemon is not running
      // would otherwise be asked, and taken for the daemon.
      if (look) {
        const ListenerCheck listener = check_daemon_listener(base);
        foreign.reset();
        if (listener.kind == ListenerCheck::Kind::Foreign) {
          foreign = ForeignListener{base, listener.uid};
        }
      }
      if (foreign) return std::nullopt;
      const std::string url = base + std::string(path);
      // libcurl takes a C string: a NUL in the address file would cut the URL short silently.
      if (url.find('\0') != std::string::npos) return std::nullopt;
      body = std::string();  // also lets go of what a failed reply had filled
      only_2xx = need_2xx;
      if (curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) != CURLE_OK) return std::nullopt;
      if (curl_easy_perform(easy) != CURLE_OK) return std::nullopt;
      long status = 0;
      if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::nullopt;
      if (need_2xx && !is_2xx(status)) return std::nullopt;
      return std::move(body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void configure() {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // runs on a worker thread; no SIGALRM games
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    // Refuses a declared length over the cap before any of the body arrives.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
    // The daemon is local: an http_proxy in the environment must not route its traffic away.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (cancel.stop_possible()) {
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
  }
};

DaemonClient::DaemonClient() : DaemonClient(Limits{}) {}

DaemonClient::DaemonClient(Limits limits) : DaemonClient(limits, std::stop_token{}) {}

DaemonClient::DaemonClient(Limits limits, std::stop_token cancel)
    : impl_(std::make_unique<Impl>()) {
  init_curl_once();
  impl_->limits = limits;
  impl_->cancel = std::move(cancel);
  impl_->easy = curl_easy_init();
  if (impl_->easy != nullptr) impl_->configure();
}

DaemonClient::~DaemonClient() {
  if (impl_ && impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
}

std::optional<State> DaemonClient::state() {
  const auto body = impl_->get("/api/state", false, true);
  if (!body) return std::nullopt;
  return decode_state(*body);
}

std::vector<Harness> DaemonClient::harnesses() {
  const auto body = impl_->get("/api/harnesses", false, false);
  if (!body) return {};
  auto list = decode_harnesses(*body);
  if (!list) return {};
  return std::move(*list);
}

std::optional<Connect> DaemonClient::connect() {
  const auto body = impl_->get("/api/connect", true, false);
  if (!body) return std::nullopt;
  return decode_connect(*body);
}

std::optional<DaemonClient::ForeignListener> DaemonClient::foreign_listener() const {
  return impl_->foreign;
}

}  // namespace halvern
