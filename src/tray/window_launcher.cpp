#include "tray/window_launcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "manage/binary.h"
#include "shell/pair_protocol.h"
#include "shell/stderr_line.h"

namespace halvern::tray {
namespace {

namespace pair = shell::pair;

void complain(const QString& text) {
  shell::stderr_line(QStringLiteral("halvern-tray: %1").arg(text).toStdString());
}

QString text_of(const std::string& text) { return QString::fromStdString(text); }

// The window program's environment: the tray's, and Chromium without its second, unsandboxed
// zygote, which serves no process QtWebEngine starts (one process and ~7 MB fewer while the
// window is open, bench/README.md). Flags the person set stand.
QProcessEnvironment window_environment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
#ifndef Q_OS_MACOS
  const QString name = QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS");
  const QString flags = env.value(name);
  if (!flags.contains(QLatin1String("unsandboxed-zygote"))) {
    env.insert(name, (flags + QStringLiteral(" --no-unsandboxed-zygote")).trimmed());
  }
#endif
  return env;
}

}  // namespace

/// One window process and what the launcher knows of it.
struct WindowLauncher::Child {
  QProcess* process = nullptr;
  QTimer* hello_timer = nullptr;
  QTimer* end_timer = nullptr;
  pair::LineReader reader;
  QElapsedTimer ending_since;
  bool greeted = false;
  // Not of this build, or silent: never driven, its lines ignored.
  bool refused = false;
  bool ending = false;
  bool busy = false;
};

WindowLauncher::WindowLauncher(QString program, LauncherTimes times)
    : program_(std::move(program)), times_(times) {}

WindowLauncher::~WindowLauncher() {
  for (const auto& child : children_) {
    QProcess* process = child->process;
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
      process->closeWriteChannel();
      if (!process->waitForFinished(times_.grace_ms)) {
        process->kill();
        process->waitForFinished(2000);
      }
    }
    delete process;
  }
}

void WindowLauncher::open(const std::string& daemon_url) {
  if (stopping_) return;
  if (pair::encode(pair::Open{next_id_ + 1, daemon_url}).size() > pair::MAX_LINE) {
    complain(QStringLiteral("cannot open the window: the daemon address is too long"));
    return;
  }
  pending_ = Pending{++next_id_, daemon_url};
  if (!current_) {
    launch();
  } else if (current_->greeted) {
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
    pending_.reset();
    return;
  }
  if (pending_) ++pending_->attempts;
  auto owned = std::make_unique<Child>();
  Child* child = owned.get();
  children_.push_back(std::move(owned));
  current_ = child;

  auto* process = new QProcess(this);
  child->process = process;
  child->hello_timer = new QTimer(process);
  child->hello_timer->setSingleShot(true);
  child->end_timer = new QTimer(process);
  child->end_timer->setSingleShot(true);
  connect(child->hello_timer, &QTimer::timeout, this, [this, child] {
    refuse(child, QStringLiteral("the window program %1 said no hello within %2 s; not using it "
                                 "(is it from another build?)")
                      .arg(program_)
                      .arg(times_.hello_ms / 1000.0));
  });
  connect(child->end_timer, &QTimer::timeout, this, [this, child] {
    if (child->busy) {
      complain(QStringLiteral("the window process still runs a command %1 s after it was asked "
                              "to end; ending it")
                   .arg(times_.busy_ms / 1000));
    }
    child->process->kill();
  });

  process->setProgram(program_);
  process->setProcessEnvironment(window_environment());
  process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  connect(process, &QProcess::readyReadStandardOutput, this, [this, child] { read_lines(child); });
  connect(process, &QProcess::errorOccurred, this, [this, child](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    complain(QStringLiteral("cannot open the window: %1: %2")
                 .arg(program_, child->process->errorString()));
    // The same program would fail again: this open is dropped, the next one tries anew.
    if (child == current_) pending_.reset();
    on_finished(child, 0, false);
  });
  connect(process, &QProcess::finished, this, [this, child](int code, QProcess::ExitStatus status) {
    on_finished(child, code, status == QProcess::CrashExit);
  });
  child->hello_timer->start(times_.hello_ms);
  process->start(QIODevice::ReadWrite);
}

void WindowLauncher::read_lines(Child* child) {
  const QByteArray bytes = child->process->readAllStandardOutput();
  for (const std::string& line : child->reader.feed(std::string_view(bytes.data(), bytes.size()))) {
    handle(child, line);
  }
}

void WindowLauncher::handle(Child* child, const std::string& line) {
  const auto message = pair::parse_window_message(line);
  if (!message || child->refused) return;
  if (!child->greeted) {
    // Nothing counts before the hello, and the hello must be this build's.
    const auto* hello = std::get_if<pair::Hello>(&*message);
    if (!hello) return;
    child->hello_timer->stop();
    const pair::Hello mine = pair::this_build();
    if (*hello != mine) {
      refuse(child, QStringLiteral("the window program %1 is version %2 (protocol %3) and this "
                                   "tray is version %4 (protocol %5); not using it: quit the app "
                                   "and start it again")
                        .arg(program_, text_of(hello->version))
                        .arg(hello->protocol)
                        .arg(text_of(mine.version))
                        .arg(mine.protocol));
      return;
    }
    child->greeted = true;
    if (child == current_ && pending_) send_open();
    return;
  }
  std::visit(
      [this, child](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, pair::Opened>) {
          if (child == current_ && pending_ && pending_->sent && pending_->id == m.id) {
            pending_.reset();
          }
        } else if constexpr (std::is_same_v<M, pair::Idle>) {
          // An open on its way to it outranks an idle sent before it arrived.
          if (child == current_ && !pending_) end(child);
        } else if constexpr (std::is_same_v<M, pair::Busy>) {
          set_busy(child, m.busy);
        } else if constexpr (std::is_same_v<M, pair::Closed>) {
          if (child == current_) emit closed();
        } else if constexpr (std::is_same_v<M, pair::Quit>) {
          emit quit_requested();
        }
      },
      *message);
}

void WindowLauncher::send_open() {
  current_->process->write(
      QByteArray::fromStdString(pair::encode(pair::Open{pending_->id, pending_->daemon_url})));
  pending_->sent = true;
}

void WindowLauncher::refuse(Child* child, const QString& why) {
  complain(why);
  child->refused = true;
  child->hello_timer->stop();
  // Starting the same program again would meet the same answer: this open is dropped.
  if (child == current_) pending_.reset();
  end(child);
}

void WindowLauncher::end(Child* child) {
  if (child->ending) return;
  child->ending = true;
  child->ending_since.start();
  if (child == current_) current_ = nullptr;
  child->process->closeWriteChannel();
  arm_end_timer(child);
}

void WindowLauncher::arm_end_timer(Child* child) {
  // A window with commands in flight answers them before it exits; one without goes at once.
  const qint64 left =
      child->busy ? times_.busy_ms - child->ending_since.elapsed() : times_.grace_ms;
  child->end_timer->start(static_cast<int>(std::max<qint64>(0, left)));
}

void WindowLauncher::set_busy(Child* child, bool busy) {
  const bool before = this->busy();
  child->busy = busy;
  if (child->ending) arm_end_timer(child);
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
  QProcess* process = child->process;
  process->disconnect(this);
  child->hello_timer->disconnect(this);
  child->end_timer->disconnect(this);
  // Called from the process's own signals: it goes once they have returned.
  process->deleteLater();
  children_.erase(it);
}

void WindowLauncher::on_finished(Child* child, int code, bool crashed) {
  if (!child->refused && (crashed || code != 0)) {
    complain(crashed ? QStringLiteral("the window process crashed")
                     : QStringLiteral("the window process ended with status %1").arg(code));
  }
  const bool was_current = child == current_;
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
      pending_.reset();
    }
  }
  if (stopping_ && children_.empty()) emit ended();
}

void WindowLauncher::stop() {
  stopping_ = true;
  pending_.reset();
  for (const auto& child : children_) end(child.get());
  current_ = nullptr;
}

}  // namespace halvern::tray
