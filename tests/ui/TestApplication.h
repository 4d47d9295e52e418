#pragma once

#include <QApplication>

#include <cstdlib>

namespace murmly::testing {

// The one application object of the ui test binary, made on first use (offscreen unless the
// environment names a platform) and kept until the process ends.
inline QApplication& testApplication() {
  static int argc = 1;
  static char name[] = "murmly_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace murmly::testing
