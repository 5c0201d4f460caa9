/*
 * Shows the machine page in a web view window that outlives its close button: closing only hides
 * it, so the loaded page stays and bring_forward can show it again.
 */
#include "window.h"

#include <QCloseEvent>
#include <QWebEnginePage>

#include "asset_scheme.h"
#include "identity.h"

namespace halvern::shell {

MainWindow::MainWindow(QWebEngineProfile* profile) {
  setObjectName(QStringLiteral("main"));
  setPage(new QWebEnginePage(profile, this));
  setWindowTitle(QString::fromLatin1(PRODUCT_NAME));
  resize(1100, 720);
}

void MainWindow::open_page(const std::string& daemon_url) { load(page_address(daemon_url)); }

void MainWindow::bring_forward() {
  show();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
}

}  // namespace halvern::shell
