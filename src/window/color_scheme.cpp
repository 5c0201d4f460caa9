#include "window/color_scheme.h"

#include <QApplication>
#include <QColor>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <utility>

#include "window/asset_scheme.h"

namespace halvern::window {
namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SETTINGS = QStringLiteral("org.freedesktop.portal.Settings");
const QString APPEARANCE = QStringLiteral("org.freedesktop.appearance");
const QString COLOR_SCHEME = QStringLiteral("color-scheme");

constexpr char SCRIPT_NAME[] = "halvern-color-scheme";
// The page's background before its first paint, so a dark window never flashes white.
constexpr QRgb DARK_BACKGROUND = 0x111111;
// What Qt draws itself, in the page's own colours.
constexpr QRgb DARK_CHROME = 0x181818;
constexpr QRgb LIGHT_CHROME = 0xfafafa;

const char* attribute_value(Scheme scheme) { return scheme == Scheme::Dark ? "dark" : "light"; }

// Sets the attribute on the root element of the app's own documents only: a page of another
// origin in the window (the account view) keeps its own look. At document creation the root
// element may not exist yet; the parser's insertion of it is caught before anything is drawn.
QString scheme_script(Scheme scheme) {
  return QStringLiteral(
             "(function () {\n"
             "  if (location.protocol !== '%1:' || location.host !== '%2') return;\n"
             "  function mark(root) { root.setAttribute('data-scheme', '%3'); }\n"
             "  if (document.documentElement) return mark(document.documentElement);\n"
             "  var watch = new MutationObserver(function () {\n"
             "    if (!document.documentElement) return;\n"
             "    watch.disconnect();\n"
             "    mark(document.documentElement);\n"
             "  });\n"
             "  watch.observe(document, { childList: true });\n"
             "})();")
      .arg(QLatin1String(APP_SCHEME), QLatin1String(APP_HOST),
           QLatin1String(attribute_value(scheme)));
}

}  // namespace

std::optional<Scheme> portal_scheme(const QVariant& value) {
  QVariant inner = value;
  // Read wraps the setting's variant in one more; a few layers are all a portal ever sends.
  for (int depth = 0; depth < 4 && inner.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth) {
    inner = inner.value<QDBusVariant>().variant();
  }
  if (inner.metaType() != QMetaType::fromType<uint>()) return std::nullopt;
  switch (inner.toUInt()) {
    case 1:
      return Scheme::Dark;
    case 2:
      return Scheme::Light;
    default:
      return std::nullopt;
  }
}

Scheme palette_scheme(const QPalette& palette) {
  return palette.color(QPalette::WindowText).lightness() >
                 palette.color(QPalette::Window).lightness()
             ? Scheme::Dark
             : Scheme::Light;
}

Scheme qt_scheme(const QPalette& platform) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  switch (QGuiApplication::styleHints()->colorScheme()) {
    case Qt::ColorScheme::Dark:
      return Scheme::Dark;
    case Qt::ColorScheme::Light:
      return Scheme::Light;
    default:
      break;
  }
#endif
  // Qt 6.4 has no colour-scheme hint; its KDE theme gives the desktop's palette.
  return palette_scheme(platform);
}

ColorSchemeFollower::ColorSchemeFollower(QObject* parent)
    : QObject(parent), platform_palette_(QApplication::palette()) {
  shown_ = qt_scheme(platform_palette_);
  follow_palette(shown_);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    known_ = true;
    return;
  }
  // By the portal's well-known name: QtDBus follows its owner, so a portal that starts (or
  // starts again) later is heard too.
  bus.connect(PORTAL_SERVICE, PORTAL_PATH, SETTINGS, QStringLiteral("SettingChanged"), this,
              SLOT(on_setting_changed(QDBusMessage)));
  read(true);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
          &ColorSchemeFollower::update);
#endif
}

Scheme ColorSchemeFollower::scheme() const { return shown_; }

bool ColorSchemeFollower::known() const { return known_; }

void ColorSchemeFollower::set_known() {
  if (std::exchange(known_, true)) return;
  emit became_known();
}

void ColorSchemeFollower::read(bool read_one) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, SETTINGS,
                                     read_one ? QStringLiteral("ReadOne") : QStringLiteral("Read"));
  call << APPEARANCE << COLOR_SCHEME;
  auto* watcher = new QDBusPendingCallWatcher(
      QDBusConnection::sessionBus().asyncCall(call, PORTAL_READ_TIMEOUT_MS), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, watcher, read_one](QDBusPendingCallWatcher*) {
            watcher->deleteLater();
            const QDBusMessage reply = watcher->reply();
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
              set_portal(portal_scheme(reply.arguments().constFirst()));
              set_known();
              return;
            }
            // Portals before version 2 of the interface have only Read.
            if (read_one && watcher->error().type() == QDBusError::UnknownMethod) {
              read(false);
              return;
            }
            // Otherwise no portal answers (none on the bus, or not in time): Qt's view stands.
            set_known();
          });
}

void ColorSchemeFollower::on_setting_changed(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() != 3 || args.at(0).toString() != APPEARANCE ||
      args.at(1).toString() != COLOR_SCHEME) {
    return;
  }
  set_portal(portal_scheme(args.at(2)));
}

void ColorSchemeFollower::set_portal(std::optional<Scheme> scheme) {
  portal_ = scheme;
  update();
}

void ColorSchemeFollower::update() {
  const Scheme now = portal_.value_or(qt_scheme(platform_palette_));
  if (now == shown_) return;
  shown_ = now;
  follow_palette(now);
  emit changed(now);
}

void ColorSchemeFollower::follow_palette(Scheme scheme) {
  if (palette_scheme(platform_palette_) == scheme) {
    // A palette with no role set resolves wholly to the platform theme's, and follows it.
    if (QApplication::palette().resolveMask() != 0) QApplication::setPalette(QPalette());
    return;
  }
  // Qt derives the other roles from the button colour, with text in contrast to it.
  QApplication::setPalette(
      QPalette(scheme == Scheme::Dark ? QColor(DARK_CHROME) : QColor(LIGHT_CHROME)));
}

PageScheme::PageScheme(QWebEnginePage* page, Scheme scheme)
    : QObject(page), page_(page), scheme_(scheme) {
  connect(page, &QWebEnginePage::loadStarted, this, [this] { loading_ = true; });
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool) {
    loading_ = false;
    // A change that came while the document was made may have missed it.
    mark_document();
  });
  show(scheme);
}

void PageScheme::show(Scheme scheme) {
  scheme_ = scheme;
  QWebEngineScriptCollection& scripts = page_->scripts();
  for (const QWebEngineScript& old : scripts.find(QString::fromLatin1(SCRIPT_NAME))) {
    scripts.remove(old);
  }
  // At document creation, so a page never shows in the other scheme first.
  QWebEngineScript script;
  script.setName(QString::fromLatin1(SCRIPT_NAME));
  script.setSourceCode(scheme_script(scheme));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  script.setRunsOnSubFrames(false);
  scripts.insert(script);
  page_->setBackgroundColor(scheme == Scheme::Dark ? QColor(DARK_BACKGROUND) : QColor(Qt::white));
  if (!loading_) mark_document();
}

void PageScheme::mark_document() {
  // Only the app's document on show changes in place, keeping its state (an open preview, typed
  // text, the scroll position). Running a script in a page that has not loaded yet would start
  // it on a blank document, and the app's first load could be lost to it; a page at rest is not
  // woken: both load with the script above.
  if (!is_app_origin(page_->url()) ||
      page_->lifecycleState() != QWebEnginePage::LifecycleState::Active) {
    return;
  }
  page_->runJavaScript(scheme_script(scheme_), QWebEngineScript::ApplicationWorld);
}

}  // namespace halvern::window
