/*
 * Cuts command output down to a short notice and puts it on the desktop, through the tray icon on
 * macOS and over D-Bus elsewhere. There one notice is in flight at a time: show() stores it,
 * send_next() asks the server what it can do, notify() sends the text in the form that answer
 * allows, and sent() starts the next round. A round that has begun must end in sent(), or sending_
 * stays true and later notices only overwrite next_.
 */
#include "tray/notifier.h"

#include <QStringList>
#include <QSystemTrayIcon>
#include <utility>

#include "base/utf8.h"
#include "shell/identity.h"

#ifndef Q_OS_MACOS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#endif

namespace halvern::tray {
namespace {

constexpr QChar ELLIPSIS(0x2026);

#ifndef Q_OS_MACOS
const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
#endif

}  // namespace

QString notice_body(const std::string& text) {
  QStringList lines;
  bool more = false;
  for (const QString& line : QString::fromStdString(text).split(QLatin1Char('\n'))) {
    // The menu's own cutting: other line breaks and control characters (NUL would end the body on
    // D-Bus) become spaces, a long line is cut between whole characters and ends in "…", and its
    // bidi controls are closed before its end.
    const std::string shown(trim_unicode_whitespace(single_line(line.toStdString())));
    if (shown.empty()) continue;
    // Tested only when a further non-blank line turns up: four lines followed by blank ones get no
    // "…", while a fifth line with text does.
    if (lines.size() == NOTICE_LINES) {
      more = true;
      break;
    }
    lines << QString::fromStdString(one_line(shown, NOTICE_LINE_LENGTH));
  }
  if (more) lines << QString(ELLIPSIS);
  return lines.join(QLatin1Char('\n'));
}

Notice upgrade_notice(bool ok, const std::string& text) {
  return Notice{ok ? QStringLiteral("Daemon upgraded") : QStringLiteral("Daemon upgrade failed"),
                notice_body(text), !ok};
}

QString markup_escaped(const QString& body) {
  QString escaped;
  escaped.reserve(body.size());
  for (const QChar c : body) {
    // One pass over the source characters, so the ampersand that begins an added entity is not
    // escaped again.
    if (c == QLatin1Char('&'))
      escaped += QStringLiteral("&amp;");
    else if (c == QLatin1Char('<'))
      escaped += QStringLiteral("&lt;");
    else if (c == QLatin1Char('>'))
      escaped += QStringLiteral("&gt;");
    else
      escaped += c;
  }
  return escaped;
}

#ifdef Q_OS_MACOS
Notifier::Notifier(QSystemTrayIcon* icon, QObject* parent) : QObject(parent), icon_(icon) {}
#else
Notifier::Notifier(QSystemTrayIcon* /*icon*/, QObject* parent) : QObject(parent) {}
#endif

void Notifier::show(const Notice& notice) {
#ifdef Q_OS_MACOS
  icon_->showMessage(notice.title, notice.body,
                     notice.failure ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
#else
  // A notice still waiting is overwritten: with A in flight, showing B and then C sends only C
  // after A.
  next_ = notice;
  if (!sending_) send_next();
#endif
}

#ifndef Q_OS_MACOS
// The server's capabilities are asked for each time: the server may have been replaced since.
void Notifier::send_next() {
  if (!next_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    // Without a bus the notice is dropped; sending_ is still false, so the next show() tries
    // afresh.
    next_.reset();
    return;
  }
  sending_ = true;
  // Emptying next_ here lets a show() during the calls below leave a new notice for sent() to
  // find; the lambda keeps its own copy of this one.
  const Notice notice = *std::exchange(next_, std::nullopt);
  auto* watcher =
      new QDBusPendingCallWatcher(bus.asyncCall(QDBusMessage::createMethodCall(
                                      SERVICE, PATH, SERVICE, QStringLiteral("GetCapabilities"))),
                                  this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, notice](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            const QDBusPendingReply<QStringList> reply = *call;
            if (reply.isError()) {
              sent();
              return;
            }
            notify(notice, reply.value().contains(QStringLiteral("body-markup")));
          });
}

void Notifier::notify(const Notice& notice, bool markup) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, QStringLiteral("Notify"));
  const QString app_id = QString::fromLatin1(shell::APP_ID);
  // An id_ of 0 asks for a new notification, another value replaces the one with that id. The
  // closing -1 leaves the expiry time to the server.
  call << QString::fromLatin1(shell::PRODUCT_NAME) << id_ << app_id << notice.title
       << (markup ? markup_escaped(notice.body) : notice.body) << QStringList()
       << QVariantMap{{QStringLiteral("desktop-entry"),
                       QString::fromLatin1(shell::DESKTOP_FILE_NAME)}}
       << -1;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<uint> reply = *done;
    // On an error the earlier id is kept, and sent() still runs, so a failed call does not hold up
    // the next notice.
    if (reply.isValid()) id_ = reply.value();
    sent();
  });
}

void Notifier::sent() {
  sending_ = false;
  send_next();
}
#endif

}  // namespace halvern::tray
