#pragma once

#include <QObject>
#include <QString>
#include <string>

class QProcess;

namespace halvern::tray {

/// File name of the window program, installed beside the tray program or in its libexec folder.
inline constexpr char WINDOW_PROGRAM[] = "halvern-tray-window";

/// The window program for the running executable: beside it, else in
/// ../libexec/halvern-tray/; empty when neither is an executable file.
QString window_program();

/// The machine page's window, run as a child process on first open so that a tray whose window
/// was never opened carries no web engine. A window process that ended or crashed is started
/// again by the next open; a failure to start it is written on standard error.
class WindowLauncher : public QObject {
  Q_OBJECT

 public:
  explicit WindowLauncher(QString program, QObject* parent = nullptr);
  ~WindowLauncher() override;

  /// Shows the window on the machine page for `daemon_url`, starting the process if needed.
  void open(const std::string& daemon_url);
  /// Ends the window process, if one runs.
  void stop();

 signals:
  /// The person asked the window to quit the app.
  void quit_requested();

 private:
  void send(const QByteArray& line);
  void read_events();

  QString program_;
  QProcess* process_ = nullptr;
  QByteArray waiting_;
  QByteArray events_;
};

}  // namespace halvern::tray
