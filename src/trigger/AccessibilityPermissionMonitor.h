#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard/SystemKeyboard.h"
#include "support/Executor.h"
#include "support/RepeatingTimer.h"

namespace murmly {

// Watches whether the program may watch the keyboard (the trust an event tap needs) and reports
// changes, and always its first reading, through onChange. Polls every second while untrusted,
// so a grant is noticed quickly, and every five seconds while trusted.
//
// Main thread only; the poll timer runs on the main executor. check() is public so the shell can
// also read the trust when the application becomes active.
class AccessibilityPermissionMonitor {
 public:
  using Opener = std::function<bool(const std::vector<std::string>& command)>;

  AccessibilityPermissionMonitor(Executor& mainExecutor, SystemKeyboard& keyboard);

  std::function<void(bool trusted)> onChange;

  // Begins watching and reports the current trust at once; does nothing when started.
  void start();
  // Stops watching and forgets the last reading, so a later start() reports again.
  void stop();
  void check();

  bool isStarted() const { return timer_ != nullptr; }
  // The poll interval now in use; none while stopped.
  std::optional<Duration> pollInterval() const;

  // Opens the desktop's accessibility settings: tries each known settings program in turn until
  // one starts, and logs an error line when none does.
  static void openSettingsPane(const Opener& open = defaultOpener());
  static Opener defaultOpener();

 private:
  void reschedule(bool trusted);

  Executor& main_;
  SystemKeyboard& keyboard_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::optional<bool> lastKnownTrusted_;
};

}  // namespace murmly
