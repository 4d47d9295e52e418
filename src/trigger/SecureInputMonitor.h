#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard/SecureInputSource.h"
#include "support/Executor.h"
#include "support/RepeatingTimer.h"

namespace murmly {

// Polls every second whether another application holds secure keyboard input, and which one,
// and reports changes (and always its first reading) through onChange. Main thread only.
class SecureInputMonitor {
 public:
  // `source` must outlive the monitor.
  SecureInputMonitor(Executor& mainExecutor, const SecureInputSource& source);

  std::function<void(bool active, const std::optional<std::string>& holder)> onChange;

  void start();
  void stop();
  void check();
  bool isStarted() const { return timer_ != nullptr; }

 private:
  Executor& main_;
  const SecureInputSource& source_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::optional<bool> lastKnownActive_;
};

}  // namespace murmly
