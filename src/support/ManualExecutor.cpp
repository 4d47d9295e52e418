/*
 * Drives a run loop in virtual time, moving the clock from one timer deadline to the next; only
 * runUntil() waits in real time, for work from other threads.
 */
#include "support/ManualExecutor.h"

namespace murmly {

std::size_t ManualExecutor::advanceBy(Duration by) {
  const TimePoint target = virtualClock_.now() + by;
  // Ready work goes first because it may add timers due before the target.
  std::size_t count = runUntilIdle();
  for (;;) {
    auto next = nextTimerDeadline();
    if (!next || *next > target) break;
    // An overdue deadline must not turn the clock back.
    if (*next > virtualClock_.now()) virtualClock_.set(*next);
    count += runUntilIdle();
  }
  virtualClock_.set(target);
  return count + runUntilIdle();
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    waitForWork(std::chrono::duration_cast<Duration>(left));
  }
}

}  // namespace murmly
