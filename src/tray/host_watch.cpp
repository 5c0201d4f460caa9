#include "tray/host_watch.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

namespace halvern::tray {
namespace {

constexpr char WATCHER_SERVICE[] = "org.kde.StatusNotifierWatcher";
constexpr char WATCHER_PATH[] = "/StatusNotifierWatcher";

QDBusMessage host_registered_question() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(WATCHER_SERVICE), QString::fromLatin1(WATCHER_PATH),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call.setArguments(
      {QString::fromLatin1(WATCHER_SERVICE), QStringLiteral("IsStatusNotifierHostRegistered")});
  // A watcher that is not there is no host; the bus must not start one for us.
  call.setAutoStartService(false);
  return call;
}

bool says_registered(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return false;
  return qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant().toBool();
}

}  // namespace

HostWatch::HostWatch(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return;
  watching_ = true;
  watcher_.setConnection(bus);
  watcher_.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
  watcher_.addWatchedService(QString::fromLatin1(WATCHER_SERVICE));
  connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& new_owner) {
            ++asked_;
            present_ = false;
            if (!new_owner.isEmpty()) ask();
          });
  // A watcher that came before its host (kded's before plasmashell's) says when the host comes.
  bus.connect(QString(), QString::fromLatin1(WATCHER_PATH), QString::fromLatin1(WATCHER_SERVICE),
              QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(on_host_registered()));
  // The first answer decides whether the app shows its icon right away, so it is waited for.
  present_ = says_registered(bus.call(host_registered_question(), QDBus::Block, 5000));
}

void HostWatch::on_host_registered() {
  if (!present_) ask();
}

void HostWatch::ask() {
  const quint64 question = ++asked_;
  auto* pending = new QDBusPendingCallWatcher(
      QDBusConnection::sessionBus().asyncCall(host_registered_question()), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, question](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            if (question != asked_) return;
            take_answer(says_registered(call->reply()));
          });
}

void HostWatch::take_answer(bool host_registered) {
  if (present_ || !host_registered) return;
  present_ = true;
  emit appeared();
}

}  // namespace halvern::tray
