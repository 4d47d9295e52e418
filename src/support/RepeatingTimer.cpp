/*
 * Builds a repeating timer out of one-shot postAt() jobs: each fire books the next one before it
 * calls tick. The shared State holds the schedule, and its mutex orders fire() against stop().
 * Pending jobs hold State weakly, so a job left in the executor after the timer is gone does
 * nothing.
 */
#include "support/RepeatingTimer.h"

#include <mutex>
#include <utility>

namespace murmly {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
  State(Executor& e, Duration i, std::function<void()> t) : executor(e), interval(i), tick(std::move(t)) {}

  // Schedules the fire at `deadline`. Requires mutex.
  void armLocked(TimePoint deadline) {
    next = deadline;
    handle = executor.postAt(deadline, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->fire();
    });
  }

  void fire() {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      // The next fire on the schedule that is still ahead of now.
      const TimePoint now = executor.clock().now();
      // Counts from the scheduled time, not from now, so lateness does not add up. With next 100,
      // interval 30 and now 175, following is 130, then grows by (45 / 30 + 1) * 30 to 190.
      TimePoint following = next + interval;
      if (following <= now) following += ((now - following) / interval + 1) * interval;
      armLocked(following);
      call = tick;  // a copy: tick may destroy the timer, and with it this state's last owner
    }
    // Runs without the mutex, since tick may call stop(), which locks it.
    call();
  }

  Executor& executor;
  const Duration interval;
  const std::function<void()> tick;
  mutable std::mutex mutex;
  TimePoint next;
  TimerHandle handle;
  bool stopped = false;
};

RepeatingTimer::RepeatingTimer(Executor& executor, Duration interval, std::function<void()> tick,
                               std::optional<TimePoint> firstFire)
    : state_(std::make_shared<State>(executor, interval > Duration::zero() ? interval : Duration(1),
                                     std::move(tick))) {
  // Arming waits until make_shared has returned, because weak_from_this() is still empty inside
  // State's constructor.
  std::lock_guard lock(state_->mutex);
  state_->armLocked(firstFire.value_or(executor.clock().now() + state_->interval));
}

void RepeatingTimer::stop() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->handle.invalidate();
}

bool RepeatingTimer::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return !state_->stopped;
}

Duration RepeatingTimer::interval() const { return state_->interval; }

}  // namespace murmly
