#pragma once

#include <QDBusServiceWatcher>
#include <QObject>

namespace halvern::tray {

/// Watches the session bus for a StatusNotifierItem host: the org.kde.StatusNotifierWatcher name
/// owned, with a host registered at it. That is the very test Qt makes, once per process, before
/// it shows a tray icon as a StatusNotifierItem; knowing it beforehand lets the app ask Qt only
/// once the answer is yes. A panel (or a shell extension) may come minutes after the app, and go
/// and come back: each coming is told.
class HostWatch : public QObject {
  Q_OBJECT

 public:
  /// Starts watching, and asks the bus once, waiting for the answer (as Qt would).
  explicit HostWatch(QObject* parent = nullptr);

  /// A host is there now, as last seen.
  bool present() const { return present_; }
  /// There is a session bus, so a host may still come.
  bool watching() const { return watching_; }

 signals:
  /// A host came: the watcher's name was taken, or a host registered at the watcher.
  void appeared();

 private slots:
  void on_host_registered();

 private:
  void ask();
  void take_answer(bool host_registered);

  QDBusServiceWatcher watcher_;
  bool present_ = false;
  bool watching_ = false;
  // Answers to older questions are dropped: the watcher may have gone since they were asked.
  quint64 asked_ = 0;
};

}  // namespace halvern::tray
