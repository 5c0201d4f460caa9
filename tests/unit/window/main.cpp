#include <gtest/gtest.h>

#include <QApplication>
#include <QWebEngineUrlScheme>

#include "window/asset_scheme.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  halvern::window::register_app_scheme();
  // A second origin for pages that must not reach the bridge.
  QWebEngineUrlScheme elsewhere("elsewhere");
  elsewhere.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  elsewhere.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(elsewhere);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
