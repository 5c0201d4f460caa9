#pragma once

#include <QObject>
#include <QString>

namespace halvern::tray {

/// The object path of org.freedesktop.Application for a bus name: "/" and the name with its dots
/// as slashes ("dev.halvern.Tray" -> "/dev/halvern/Tray").
QString application_object_path(const QString& bus_name);

/// The session bus started this process (as it does for a launcher's Activate or the login
/// entry's StartServiceByName): it says so in DBUS_STARTER_BUS_TYPE. Reads the environment: call
/// in main() before any thread exists.
bool started_by_session_bus();

/// Launcher activation the freedesktop way (DBusActivatable desktop entries): while this app owns
/// its bus name on the session bus, org.freedesktop.Application.Activate reaches it and asks for
/// the window. The name is only taken when free: a copy started from a shell while another runs
/// finds it owned and runs on without it, and so does an app without a session bus.
class Activation : public QObject {
  Q_OBJECT

 public:
  enum class Claim {
    Owned,  ///< the name is ours
    Taken,  ///< another process owns it
    NoBus,  ///< no session bus, or it refused the name or the object for another reason
  };

  explicit Activation(QString bus_name, QObject* parent = nullptr);
  ~Activation() override;

  /// Exports the interface and claims the name without queueing for it; with nothing left on the
  /// bus unless Owned.
  Claim claim();
  /// Sends Activate to whoever owns the name, and waits for its answer (a few seconds at most);
  /// true when it was taken.
  bool activate_owner() const;
  /// The name is ours.
  bool owned() const { return exported_; }
  /// Lets go of the name and the interface at once, so that a launcher started now starts a new
  /// app (a quitting one may still run a while to finish a daemon operation).
  void release();

 signals:
  /// A launcher asked for the app (Activate), with the token of its platform data that lets the
  /// window take the keyboard: "activation-token" (Wayland) or else "desktop-startup-id" (X11);
  /// empty without either.
  void activated(const QString& activation_token);

 private:
  QString bus_name_;
  bool exported_ = false;
};

}  // namespace halvern::tray
