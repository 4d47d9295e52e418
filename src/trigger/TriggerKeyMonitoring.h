#pragma once

#include <functional>

#include "pipeline/MurmlyError.h"

namespace murmly {

// What the application needs from the trigger-key machinery: five callbacks, run on the main
// thread, and start and stop.
class TriggerKeyMonitoring {
 public:
  virtual ~TriggerKeyMonitoring() = default;

  std::function<void()> onTriggerDown;
  std::function<void()> onTriggerUp;
  std::function<void()> onDoubleTap;
  std::function<void()> onCancel;
  std::function<void(const MurmlyError&)> onError;

  virtual void start() = 0;
  virtual void stop() = 0;
};

// Does nothing and never calls its callbacks.
class NoopTriggerKeyMonitor final : public TriggerKeyMonitoring {
 public:
  void start() override {}
  void stop() override {}
};

}  // namespace murmly
