#pragma once

// Driving a test's windows on the private desktop of run-with-desktop.sh.

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <functional>
#include <string>

namespace murmly::testing {

// Serves the event loop until `done` or `limitMs` have passed; `retry` runs every half second.
inline bool serveEventsUntil(const std::function<bool()>& done, int limitMs = 15000,
                             const std::function<void()>& retry = {}) {
  QElapsedTimer timer;
  timer.start();
  qint64 lastRetry = 0;
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    if (retry && timer.elapsed() - lastRetry >= 500) {
      lastRetry = timer.elapsed();
      retry();
    }
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Runs xdotool with `arguments` (bounded to five seconds) and answers its trimmed output.
inline std::string xdotool(const QStringList& arguments) {
  QProcess process;
  process.start("xdotool", arguments);
  process.waitForFinished(5000);
  return process.readAllStandardOutput().trimmed().toStdString();
}

}  // namespace murmly::testing
