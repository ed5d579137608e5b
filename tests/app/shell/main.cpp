// The shell tests need one QApplication for the whole run, and the page
// scheme registered before it exists. They run on the X display given in
// DISPLAY (the test scripts start Xvfb).
#include <QApplication>

#include <gtest/gtest.h>

#include "app/shell/qt_shell.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox --disable-background-networking");
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  qf::app::shell::register_page_scheme();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
