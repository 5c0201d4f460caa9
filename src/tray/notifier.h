#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <optional>
#include <string>

class QSystemTrayIcon;

namespace halvern::tray {

/// A desktop notification's text: a title and a plain-text body.
struct Notice {
  QString title;
  QString body;
  bool failure = false;
  bool operator==(const Notice&) const = default;
};

/// How much of a command line's text a notification shows: a glance, not a log.
inline constexpr qsizetype NOTICE_LINES = 4;
inline constexpr std::size_t NOTICE_LINE_LENGTH = 120;

/// The first NOTICE_LINES non-blank lines of `text`, trimmed, each as the menu shows a line
/// (`one_line` with NOTICE_LINE_LENGTH): other line breaks and control characters are spaces, a
/// long line is cut between whole characters and ends in "…", and its bidi controls are closed
/// before its end. A last line "…" stands for the lines left out.
QString notice_body(const std::string& text);

/// What the person learns when the menu's upgrade has ended: `text` is the command line's output
/// when `ok`, its error text otherwise.
Notice upgrade_notice(bool ok, const std::string& text);

/// `body` for a server that reads bodies as markup (its "body-markup" capability): "&", "<" and
/// ">" as entities, so that a daemon's output shows as it was written and never as markup.
QString markup_escaped(const QString& body);

/// Shows notices on the desktop, each one in place of the one before. On Linux it calls
/// org.freedesktop.Notifications on the session bus without waiting for the answer; with no such
/// service, or no bus, nothing is shown. On macOS the tray icon shows them. UI thread only.
class Notifier : public QObject {
  Q_OBJECT

 public:
  /// `icon` (macOS only) must outlive the notifier.
  explicit Notifier(QSystemTrayIcon* icon, QObject* parent = nullptr);

  void show(const Notice& notice);

 private:
#ifdef Q_OS_MACOS
  QSystemTrayIcon* icon_;
#else
  void send_next();
  void notify(const Notice& notice, bool markup);
  void sent();

  // The newest notice not yet sent: one at a time, so each call knows the id it replaces.
  std::optional<Notice> next_;
  bool sending_ = false;
  // The server's id for the last notification shown; 0 before the first.
  uint id_ = 0;
#endif
};

}  // namespace halvern::tray
