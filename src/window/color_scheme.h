#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QPalette>
#include <QVariant>
#include <optional>

class QWebEnginePage;

namespace halvern::window {

/// The colour scheme the page is shown in.
enum class Scheme { Light, Dark };

/// How long the desktop portal gets to answer the first read. The page starts in what Qt knows
/// and changes when the answer comes; only the window's first show waits for it (see
/// ColorSchemeFollower::known), and no longer than this.
inline constexpr int PORTAL_READ_TIMEOUT_MS = 3'000;

/// The freedesktop appearance setting `color-scheme` as the portal gives it (ReadOne's variant,
/// or Read's variant inside one more): 1 dark, 2 light; no preference (0), a value of another
/// type or an unknown number is nullopt.
std::optional<Scheme> portal_scheme(const QVariant& value);

/// The scheme a palette is drawn in: light text on a dark window means dark.
Scheme palette_scheme(const QPalette& palette);

/// What Qt knows of the desktop's scheme: the style hint where Qt has one (6.5 and later), else
/// `platform`, the palette the platform theme gave (KDE's makes it dark). Light when it says
/// nothing.
Scheme qt_scheme(const QPalette& platform);

/// Follows the desktop's colour scheme: the appearance setting of the desktop portal
/// (org.freedesktop.portal.Settings, read without blocking and followed through SettingChanged),
/// and Qt's view of it where the portal has no answer or no preference. The application's palette
/// follows too, for what Qt draws itself: the window's decorations where Qt draws them (Wayland
/// without server-side decorations; Qt takes their colours from the palette when it shows the
/// window) and the page's context menu.
class ColorSchemeFollower : public QObject {
  Q_OBJECT

 public:
  explicit ColorSchemeFollower(QObject* parent = nullptr);

  /// The scheme as known now.
  Scheme scheme() const;
  /// The first read of the portal has ended: answered, failed, timed out, or there is no session
  /// bus. Until then the palette may still change; a window first shown before would keep the
  /// other scheme's title bar on Qt 6.4, whose Wayland decoration takes its colours once, when
  /// it is made.
  bool known() const;

 signals:
  /// The scheme differs from the one last reported.
  void changed(halvern::window::Scheme scheme);
  /// known() has just turned true.
  void became_known();

 private slots:
  // SettingChanged(namespace, key, value), taken whole: QtDBus matches a slot of this one
  // parameter to any signal.
  void on_setting_changed(const QDBusMessage& message);

 private:
  void read(bool read_one);
  void set_portal(std::optional<Scheme> scheme);
  void update();
  void follow_palette(Scheme scheme);
  void set_known();

  // As the platform theme gave it, before this changed the application's palette.
  QPalette platform_palette_;
  std::optional<Scheme> portal_;
  Scheme shown_ = Scheme::Light;
  bool known_ = false;
};

/// Shows the scheme in a page, in every document it loads and in the app's document on show: the
/// root element of the app's own documents carries data-scheme="dark" or "light", which the
/// page's colour tokens follow without a reload, and the view's background before the first
/// paint matches.
class PageScheme : public QObject {
 public:
  PageScheme(QWebEnginePage* page, Scheme scheme);

  /// Shows `scheme` from now on; the app's document on show changes in place.
  void show(Scheme scheme);

 private:
  void mark_document();

  QWebEnginePage* page_;
  Scheme scheme_;
  bool loading_ = false;
};

}  // namespace halvern::window
