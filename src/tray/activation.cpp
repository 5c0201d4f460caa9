/*
 * Makes the program reachable on the session bus under one name, and reaches the instance that
 * already has it. claim() exports the object and then asks for the name; its result tells the
 * caller whether it owns the name, another process does, or the bus was of no use. In the owner, a
 * D-Bus Activate call lands in the adaptor, which emits Activation's `activated` signal with the
 * launcher's token. A process that found the name taken can use activate_owner() to send that same
 * call. `exported_` records a successful claim, and release() undoes only that.
 */
#include "tray/activation.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <utility>

namespace halvern::tray {
namespace {

// The first key holding a non-empty string wins: an empty "activation-token" beside a
// "desktop-startup-id" of "x" gives "x". Values of another type are passed over, and with neither
// key usable the token is empty.
QString activation_token_of(const QVariantMap& platform_data) {
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const QVariant value = platform_data.value(QString::fromLatin1(key));
    if (value.typeId() == QMetaType::QString && !value.toString().isEmpty())
      return value.toString();
  }
  return {};
}

/// org.freedesktop.Application as freedesktop.org defines it for desktop entries. Only Activate
/// does anything: the app opens no files and offers no actions, and says so with an error reply.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
  // Written out so that callers see the interface's own argument names.
  Q_CLASSINFO("D-Bus Introspection",
              "  <interface name=\"org.freedesktop.Application\">\n"
              "    <method name=\"Activate\">\n"
              "      <arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/>\n"
              "    </method>\n"
              "    <method name=\"Open\">\n"
              "      <arg name=\"uris\" type=\"as\" direction=\"in\"/>\n"
              "      <arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/>\n"
              "    </method>\n"
              "    <method name=\"ActivateAction\">\n"
              "      <arg name=\"action_name\" type=\"s\" direction=\"in\"/>\n"
              "      <arg name=\"parameter\" type=\"av\" direction=\"in\"/>\n"
              "      <arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/>\n"
              "    </method>\n"
              "  </interface>\n")

 public:
  // Being a child of `owner` is what makes this adaptor part of the exported object:
  // ExportAdaptors in claim() publishes the adaptors found among the object's children.
  explicit ApplicationAdaptor(Activation* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}

 public slots:
  void Activate(const QVariantMap& platform_data) {
    emit owner_->activated(activation_token_of(platform_data));
  }

  void Open(const QStringList& /*uris*/, const QVariantMap& /*platform_data*/,
            const QDBusMessage& message) {
    refuse(message, QStringLiteral("Halvern opens no files or URIs"));
  }

  void ActivateAction(const QString& /*action_name*/, const QVariantList& /*parameter*/,
                      const QVariantMap& /*platform_data*/, const QDBusMessage& message) {
    refuse(message, QStringLiteral("Halvern has no application actions"));
  }

 private:
  static void refuse(const QDBusMessage& message, const QString& text) {
    // Keeps Qt from sending its automatic empty reply when the slot returns, so the caller gets
    // the error as the one answer.
    message.setDelayedReply(true);
    QDBusConnection::sessionBus().send(message.createErrorReply(QDBusError::NotSupported, text));
  }

  Activation* owner_;
};

}  // namespace

// "org.example.App" becomes "/org/example/App". The name is copied first because `replace` changes
// the string it is called on.
QString application_object_path(const QString& bus_name) {
  return QLatin1Char('/') + QString(bus_name).replace(QLatin1Char('.'), QLatin1Char('/'));
}

Activation::Activation(QString bus_name, QObject* parent)
    : QObject(parent), bus_name_(std::move(bus_name)) {
  // Owned by this object as its QObject parent, which deletes it.
  new ApplicationAdaptor(this);
}

Activation::~Activation() { release(); }

void Activation::release() {
  // The exchange makes a second call do nothing, so an explicit release() followed by the
  // destructor is fine, as is a release without a successful claim.
  if (!std::exchange(exported_, false)) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(bus_name_);
  bus.unregisterObject(application_object_path(bus_name_));
}

Activation::Claim Activation::claim() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return Claim::NoBus;
  // The object before the name: the Activate of a launcher that had the bus start this app
  // waits in the bus until the name is owned, and comes in right after.
  const QString path = application_object_path(bus_name_);
  if (!bus.registerObject(path, this, QDBusConnection::ExportAdaptors)) return Claim::NoBus;
  // Not queueing means a busy name is answered at once as not registered, instead of this process
  // inheriting it later. Refusing replacement keeps a later process from taking the name over.
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      bus.interface()->registerService(bus_name_, QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
  if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    exported_ = true;
    return Claim::Owned;
  }
  // Without the name the object must not stay exported, as `exported_` is still false and
  // release() would leave it behind.
  bus.unregisterObject(path);
  // Taken only when the bus itself answered that the name has an owner; a failed call says nothing
  // about one and counts as NoBus.
  return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceNotRegistered
             ? Claim::Taken
             : Claim::NoBus;
}

// Blocks the calling thread for up to 5 seconds. An error reply, a timeout or a name without an
// owner all give false. The platform data is empty, so no activation token goes along.
bool Activation::activate_owner() const {
  QDBusMessage call = QDBusMessage::createMethodCall(bus_name_, application_object_path(bus_name_),
                                                     QStringLiteral("org.freedesktop.Application"),
                                                     QStringLiteral("Activate"));
  call.setArguments({QVariantMap()});
  // Never starts anything: with no owner the bus would start another app.
  call.setAutoStartService(false);
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

// The bus daemon sets this variable in programs it starts for a name; unset or "system" gives
// false.
bool started_by_session_bus() { return qgetenv("DBUS_STARTER_BUS_TYPE") == "session"; }

}  // namespace halvern::tray

#include "activation.moc"
