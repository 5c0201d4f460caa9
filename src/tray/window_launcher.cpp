#include "tray/window_launcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/spawn.h"
#include "manage/binary.h"
#include "shell/engine_env.h"
#include "shell/pair_protocol.h"
#include "shell/stderr_line.h"
#include "tray/window_process.h"

namespace halvern::tray {
namespace {

namespace pair = shell::pair;

void complain(const QString& text) {
  shell::stderr_line(QStringLiteral("halvern-tray: %1").arg(text).toStdString());
}

QString text_of(const std::string& text) { return QString::fromStdString(text); }

// A window program ends by itself on SIGTERM, SIGINT and SIGHUP, with status 0; only a second
// one, or one that came before its handlers, ends it by the signal. Neither is a crash.
QString how_it_ended(int code, bool by_signal) {
  if (!by_signal) return QStringLiteral("the window process ended with status %1").arg(code);
  for (const auto& [number, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    if (code == number) {
      return QStringLiteral("the window process was ended by %1").arg(QLatin1String(name));
    }
  }
  return QStringLiteral("the window process crashed");
}

// The window program's environment: the person's (as the tray was started with it), and
// Chromium without its second, unsandboxed zygote, which serves no process QtWebEngine starts
// (one process and ~7 MB fewer while the window is open, bench/README.md). Flags the person set
// stand. QtWebEngine reads its flags too early for the window program to add them itself; the
// note beside them tells the window program the person's value (shell/engine_env.h), so what it
// starts never sees ours.
Environment window_environment() {
  Environment env = person_environment();
  // A launcher's token for this app's own start was good once, and not for the window: each
  // open brings the token it came with (pair::Open).
  env.remove("XDG_ACTIVATION_TOKEN");
  env.remove("DESKTOP_STARTUP_ID");
#ifndef Q_OS_MACOS
  constexpr std::string_view name = "QTWEBENGINE_CHROMIUM_FLAGS";
  const std::string flags = env.get(name).value_or("");
  if (flags.find("unsandboxed-zygote") == std::string::npos) {
    shell::set_for_engine_only(
        env, name, flags.empty() ? "--no-unsandboxed-zygote" : flags + " --no-unsandboxed-zygote");
  }
#endif
  return env;
}

}  // namespace

/// One window process and what the launcher knows of it.
struct WindowLauncher::Child {
  enum class Phase {
    /// Started, no hello yet: nothing is sent to it, and nothing but its hello is read.
    Starting,
    /// Said a hello of this protocol: driven.
    Ready,
    /// Asked to end (its input closed); it goes once its commands in flight have answered.
    Retiring,
  };
  WindowProcess* process = nullptr;
  QTimer* hello_timer = nullptr;
  QTimer* end_timer = nullptr;
  pair::LineReader reader;
  QElapsedTimer retiring_since;
  Phase phase = Phase::Starting;
  Ending ending = Ending::None;
  bool busy = false;
  // Acknowledged an open and was not closed since: the window is on screen.
  bool shown = false;
  // Killed by the launcher once its time to end had passed.
  bool killed = false;

  /// Its messages count: it is driven, or was before it was asked to end.
  bool listened() const {
    return phase == Phase::Ready ||
           (phase == Phase::Retiring && (ending == Ending::Idle || ending == Ending::Stopped));
  }
};

WindowLauncher::WindowLauncher(QString program, LauncherTimes times)
    : program_(std::move(program)), times_(times) {}

WindowLauncher::~WindowLauncher() {
  for (const auto& child : children_) {
    WindowProcess* process = child->process;
    process->disconnect(this);
    process->close_input();
    // Its own destructor kills what is still there after this.
    process->wait_for_end(times_.grace_ms);
    delete process;
  }
}

void WindowLauncher::open(const std::string& daemon_url, const std::string& activation_token) {
  if (stopping_) return;
  if (pair::encode(pair::Open{next_id_ + 1, daemon_url, {}}).size() > pair::MAX_LINE) {
    complain(QStringLiteral("cannot open the window: the daemon address is too long"));
    return;
  }
  // A token that would not fit is no reason to lose the open: it then shows as one without.
  std::string token = activation_token;
  if (pair::encode(pair::Open{next_id_ + 1, daemon_url, token}).size() > pair::MAX_LINE) {
    token.clear();
  }
  pending_ = Pending{++next_id_, daemon_url, std::move(token)};
  if (!current_) {
    launch();
  } else if (current_->phase == Child::Phase::Ready) {
    send_open();
  }
  // Else the process has not said hello yet: the open waits for it.
}

void WindowLauncher::prepare() {
  // One process at a time: a running one (even one still starting) serves the coming open.
  if (stopping_ || current_ || program_.isEmpty()) return;
  launch();
}

void WindowLauncher::launch() {
  if (program_.isEmpty()) {
    complain(QStringLiteral("cannot open the window: %1 is not installed beside %2")
                 .arg(QString::fromUtf8(WINDOW_PROGRAM_NAME.data(),
                                        static_cast<qsizetype>(WINDOW_PROGRAM_NAME.size())),
                      QCoreApplication::applicationDirPath()));
    drop_pending();
    return;
  }
  if (pending_) ++pending_->attempts;
  auto owned = std::make_unique<Child>();
  Child* child = owned.get();
  children_.push_back(std::move(owned));
  current_ = child;

  auto* process = new WindowProcess(this);
  child->process = process;
  child->hello_timer = new QTimer(process);
  child->hello_timer->setSingleShot(true);
  child->end_timer = new QTimer(process);
  child->end_timer->setSingleShot(true);
  connect(child->hello_timer, &QTimer::timeout, this, [this, child] {
    complain(QStringLiteral("the window program %1 said no hello within %2 s; ending it")
                 .arg(program_)
                 .arg(times_.hello_ms / 1000.0));
    const bool was_current = child == current_;
    end(child, Ending::NoHello);
    // Starting the same program again would most likely meet the same silence.
    if (was_current) drop_pending();
  });
  connect(child->end_timer, &QTimer::timeout, this, [this, child] {
    if (child->busy) {
      complain(QStringLiteral("the window process still runs a command %1 s after it was asked "
                              "to end; ending it")
                   .arg(times_.busy_ms / 1000));
    } else {
      complain(QStringLiteral("the window process did not end within %1 s after it was asked "
                              "to; ending it")
                   .arg(times_.grace_ms / 1000.0));
    }
    child->killed = true;
    child->process->kill();
  });

  connect(process, &WindowProcess::output, this,
          [this, child](const QByteArray& bytes) { read_lines(child, bytes); });
  connect(process, &WindowProcess::finished, this,
          [this, child](int code, bool by_signal) { on_finished(child, code, by_signal); });
  // Its descriptors (the protocol pipes and our standard error alone), signals, argv and
  // environment are what every child of the app gets (base/spawn.h). Its process group is its
  // own: the Ctrl+C of the terminal that started the tray (or a signal to the tray's group)
  // reaches the tray, which then ends the window in order, never the window itself.
  const std::string path = QFile::encodeName(program_).toStdString();
  if (const int error = process->start({path, {}, window_environment(), -1, -1, STDERR_FILENO})) {
    complain(QStringLiteral("cannot open the window: %1: %2")
                 .arg(program_, QString::fromLocal8Bit(std::strerror(error))));
    // The same program would fail again: this open is dropped, the next one tries anew.
    current_ = nullptr;
    drop_pending();
    on_finished(child, 0, false);
    return;
  }
  child->hello_timer->start(times_.hello_ms);
}

void WindowLauncher::read_lines(Child* child, const QByteArray& bytes) {
  for (const std::string& line : child->reader.feed(std::string_view(bytes.data(), bytes.size()))) {
    handle(child, line);
  }
}

void WindowLauncher::greet(Child* child, const std::string& line) {
  // Nothing counts before the hello.
  const auto message = pair::parse_window_message(line);
  const auto* hello = message ? std::get_if<pair::Hello>(&*message) : nullptr;
  if (!hello) return;
  child->hello_timer->stop();
  const pair::Hello mine = pair::this_build();
  if (hello->protocol != mine.protocol) {
    complain(QStringLiteral("the window program %1 is version %2 with protocol %3, and this tray "
                            "is version %4 with protocol %5")
                 .arg(program_, text_of(hello->version))
                 .arg(hello->protocol)
                 .arg(text_of(mine.version))
                 .arg(mine.protocol));
    const bool was_current = child == current_;
    end(child, Ending::OtherProtocol);
    // The open stays for a tray of the window's build.
    if (was_current) emit other_protocol();
    return;
  }
  if (hello->version != mine.version && !std::exchange(said_version_, true)) {
    complain(QStringLiteral("the window program %1 is version %2 and this tray version %3; both "
                            "speak protocol %4")
                 .arg(program_, text_of(hello->version), text_of(mine.version))
                 .arg(mine.protocol));
  }
  child->phase = Child::Phase::Ready;
  if (child == current_ && pending_) send_open();
}

void WindowLauncher::handle(Child* child, const std::string& line) {
  if (child->phase == Child::Phase::Starting) {
    greet(child, line);
    return;
  }
  if (!child->listened()) return;
  const auto message = pair::parse_window_message(line);
  if (!message) return;
  std::visit(
      [this, child](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, pair::Opened>) {
          if (child != current_) return;
          child->shown = true;
          if (pending_ && pending_->sent && pending_->id == m.id) pending_.reset();
        } else if constexpr (std::is_same_v<M, pair::Idle>) {
          // An open on its way to it outranks an idle sent before it arrived.
          if (child == current_ && !pending_) end(child, Ending::Idle);
        } else if constexpr (std::is_same_v<M, pair::Busy>) {
          set_busy(child, m.busy);
        } else if constexpr (std::is_same_v<M, pair::Closed>) {
          child->shown = false;
          if (child == current_) emit closed();
        } else if constexpr (std::is_same_v<M, pair::Quit>) {
          child->shown = false;
          emit quit_requested();
        }
      },
      *message);
}

void WindowLauncher::send_open() {
  current_->process->write(
      pair::encode(pair::Open{pending_->id, pending_->daemon_url, pending_->activation_token}));
  pending_->sent = true;
}

void WindowLauncher::drop_pending() {
  if (!pending_) return;
  pending_.reset();
  emit lost();
}

void WindowLauncher::end(Child* child, Ending why) {
  if (child->phase == Child::Phase::Retiring) return;
  child->phase = Child::Phase::Retiring;
  child->ending = why;
  child->retiring_since.start();
  child->hello_timer->stop();
  if (child == current_) current_ = nullptr;
  child->process->close_input();
  arm_end_timer(child);
}

void WindowLauncher::arm_end_timer(Child* child) {
  // A window with commands in flight answers them before it exits; one without goes at once.
  const qint64 left =
      child->busy ? times_.busy_ms - child->retiring_since.elapsed() : times_.grace_ms;
  child->end_timer->start(static_cast<int>(std::max<qint64>(0, left)));
}

void WindowLauncher::set_busy(Child* child, bool busy) {
  const bool before = this->busy();
  child->busy = busy;
  if (child->phase == Child::Phase::Retiring) arm_end_timer(child);
  if (this->busy() != before) emit busy_changed(!before);
}

bool WindowLauncher::busy() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& child) { return child->busy; });
}

void WindowLauncher::forget(Child* child) {
  if (child == current_) current_ = nullptr;
  const auto it = std::find_if(children_.begin(), children_.end(),
                               [child](const auto& owned) { return owned.get() == child; });
  if (it == children_.end()) return;
  WindowProcess* process = child->process;
  process->disconnect(this);
  child->hello_timer->disconnect(this);
  child->end_timer->disconnect(this);
  // Called from the process's own signals: it goes once they have returned.
  process->deleteLater();
  children_.erase(it);
}

void WindowLauncher::on_finished(Child* child, int code, bool crashed) {
  const bool unheard = child->ending == Ending::NoHello || child->ending == Ending::OtherProtocol;
  if (!child->killed && !unheard && (crashed || code != 0)) complain(how_it_ended(code, crashed));
  const bool was_current = child == current_;
  const bool was_shown = child->shown;
  const bool was_busy = busy();
  forget(child);
  if (was_busy && !busy()) emit busy_changed(false);
  if (was_current && pending_ && !stopping_) {
    // It went before it acknowledged the open: a fresh process gets it, once.
    if (pending_->attempts < 2) {
      pending_->sent = false;
      launch();
    } else {
      complain(QStringLiteral("the window process ended twice before it showed the window"));
      drop_pending();
    }
  } else if (was_shown && !stopping_) {
    emit lost();
  }
  if (stopping_ && children_.empty()) emit ended();
}

void WindowLauncher::stop() {
  stopping_ = true;
  pending_.reset();
  for (const auto& child : children_) end(child.get(), Ending::Stopped);
  current_ = nullptr;
}

}  // namespace halvern::tray
