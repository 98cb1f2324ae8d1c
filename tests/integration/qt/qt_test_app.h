#pragma once
// One QApplication for the whole test program (Qt allows only one), on the
// offscreen platform unless the caller chose another, and a way to let its
// event loop run until something has happened.
#include <QApplication>

#include <cstdlib>
#include <functional>

#include "tests/support/wait.h"

namespace tessaron::test {

inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "tessaron-test";
  static char* argv[] = {name, nullptr};
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);  // never destroyed: threads may outlive tests
  return *app;
}

// Runs the event loop until `done` holds or a generous limit passes (the
// limit only keeps a broken test from hanging; nothing measures time).
inline bool pump_until(const std::function<bool()>& done, int limit_ms = 20000) {
  qt_app();
  return wait_until(done, std::chrono::milliseconds(limit_ms),
                    [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
}

}  // namespace tessaron::test
