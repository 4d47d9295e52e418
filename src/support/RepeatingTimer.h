#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "support/Clock.h"
#include "support/Executor.h"

namespace murmly {

// A timer that calls `tick` on `executor` every `interval` until it is stopped or destroyed (the
// RAII stop). Fires follow the schedule start + n * interval on the executor's clock; fires
// missed while the executor was busy are skipped, not queued. Works on any executor: the main
// executor in production, a ManualExecutor on virtual time in tests.
//
// Start and stop on any thread; once stop() (or the destructor) returns on the executor's own
// thread, `tick` is not called again. `tick` may stop or destroy its own timer. An executor that
// goes away first simply ends the ticks.
class RepeatingTimer {
 public:
  // First fire after one interval, or at `firstFire`.
  RepeatingTimer(Executor& executor, Duration interval, std::function<void()> tick,
                 std::optional<TimePoint> firstFire = std::nullopt);
  ~RepeatingTimer() { stop(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void stop();
  bool isRunning() const;
  Duration interval() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace murmly
