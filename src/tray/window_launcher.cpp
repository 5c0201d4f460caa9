#include "tray/window_launcher.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <nlohmann/json.hpp>
#include <utility>

#include "shell/stderr_line.h"

namespace halvern::tray {
namespace {

void complain(const QString& text) {
  shell::stderr_line(QStringLiteral("halvern-tray: %1").arg(text).toStdString());
}

}  // namespace

QString window_program() {
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate :
       {dir + QLatin1Char('/') + QLatin1String(WINDOW_PROGRAM),
        dir + QStringLiteral("/../libexec/halvern-tray/") + QLatin1String(WINDOW_PROGRAM)}) {
    const QFileInfo info(candidate);
    if (info.isFile() && info.isExecutable()) return info.canonicalFilePath();
  }
  return {};
}

WindowLauncher::WindowLauncher(QString program, QObject* parent)
    : QObject(parent), program_(std::move(program)) {}

WindowLauncher::~WindowLauncher() { stop(); }

void WindowLauncher::open(const std::string& daemon_url) {
  const std::string command = nlohmann::json{{"open", daemon_url}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const QByteArray line = QByteArray::fromStdString(command) + '\n';
  if (process_) {
    send(line);
    return;
  }
  if (program_.isEmpty()) {
    complain(QStringLiteral("cannot open the window: %1 is not installed beside %2")
                 .arg(QLatin1String(WINDOW_PROGRAM), QCoreApplication::applicationDirPath()));
    return;
  }

  auto* process = new QProcess(this);
  process_ = process;
  waiting_ = line;
  process->setProgram(program_);
  process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  connect(process, &QProcess::started, this, [this, process] {
    if (process != process_) return;
    process->write(std::exchange(waiting_, {}));
  });
  connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
    if (process == process_) read_events();
  });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart || process != process_) return;
    complain(
        QStringLiteral("cannot open the window: %1: %2").arg(program_, process->errorString()));
    process_ = nullptr;
    process->deleteLater();
  });
  connect(process, &QProcess::finished, this,
          [this, process](int code, QProcess::ExitStatus status) {
            if (status == QProcess::CrashExit || code != 0) {
              complain(status == QProcess::CrashExit
                           ? QStringLiteral("the window process crashed")
                           : QStringLiteral("the window process ended with status %1").arg(code));
            }
            if (process == process_) process_ = nullptr;
            process->deleteLater();
          });
  process->start(QIODevice::ReadWrite);
}

void WindowLauncher::send(const QByteArray& line) {
  if (process_->state() == QProcess::Running) {
    process_->write(line);
  } else {
    waiting_ = line;
  }
}

void WindowLauncher::read_events() {
  if (!process_) return;
  events_.append(process_->readAllStandardOutput());
  qsizetype end;
  while ((end = events_.indexOf('\n')) >= 0) {
    const QByteArray event = events_.left(end);
    events_.remove(0, end + 1);
    if (event == "quit") emit quit_requested();
  }
  if (events_.size() > 4096) events_.clear();
}

void WindowLauncher::stop() {
  QProcess* process = std::exchange(process_, nullptr);
  if (!process) return;
  process->disconnect(this);
  // End of input asks the window to end; a window that does not go promptly is ended.
  process->closeWriteChannel();
  if (!process->waitForFinished(2000)) {
    process->kill();
    process->waitForFinished(2000);
  }
  delete process;
}

}  // namespace halvern::tray
