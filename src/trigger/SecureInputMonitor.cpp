/*
 * Turns a polled yes-or-no reading into change events: the timer's ticks and start() itself run
 * check(), which compares the source with the last known reading and stays quiet while both agree.
 */
#include "trigger/SecureInputMonitor.h"

#include "support/Logger.h"

namespace murmly {

SecureInputMonitor::SecureInputMonitor(Executor& mainExecutor, const SecureInputSource& source)
    : main_(mainExecutor), source_(source) {}

void SecureInputMonitor::start() {
  if (timer_) return;
  // The monitor outlives its timer, which stops (on this thread) before the monitor is gone.
  timer_ = std::make_unique<RepeatingTimer>(main_, seconds(1.0), [this] { check(); });
  check();
}

void SecureInputMonitor::stop() {
  timer_.reset();
  // Without the old reading, the first check after a restart reports again, even when nothing has
  // changed.
  lastKnownActive_.reset();
}

void SecureInputMonitor::check() {
  const bool active = source_.isActive();
  if (lastKnownActive_ && *lastKnownActive_ == active) return;
  lastKnownActive_ = active;
  std::optional<std::string> holder;
  const Logger& log = appLogger("triggerkey");
  if (active) {
    holder = source_.holderName();
    log.info("Secure Input ON (holder: %{public}s) — Enter lock will not arm", holder.value_or("unresolved"));
  } else {
    log.info("Secure Input OFF");
  }
  if (onChange) onChange(active, holder);
}

}  // namespace murmly
