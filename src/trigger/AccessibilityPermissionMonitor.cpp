/*
 * Polls the keyboard permission and turns the readings into change reports. start() makes the
 * first check, and each check() compares the reading with the last one, then has reschedule() keep
 * or replace the timer that calls check() again. The timer also marks the monitor as started, so
 * stop() drops it along with the remembered reading.
 */
#include "trigger/AccessibilityPermissionMonitor.h"

#include "platform/keyboard/AccessSettings.h"
#include "support/Logger.h"

namespace murmly {

namespace {
const Logger& log() { return appLogger("triggerkey"); }
}  // namespace

AccessibilityPermissionMonitor::AccessibilityPermissionMonitor(Executor& mainExecutor, SystemKeyboard& keyboard)
    : main_(mainExecutor), keyboard_(keyboard) {}

void AccessibilityPermissionMonitor::start() {
  if (timer_) return;
  check();
}

void AccessibilityPermissionMonitor::stop() {
  timer_.reset();
  lastKnownTrusted_.reset();
}

void AccessibilityPermissionMonitor::check() {
  const bool trusted = keyboard_.canWatchKeyboard();
  // An unchanged reading reports nothing but still makes sure a timer is running. For readings
  // false, false, true, onChange gets false at the first and true at the third, where the interval
  // goes from one second to five.
  if (lastKnownTrusted_ && *lastKnownTrusted_ == trusted) {
    reschedule(trusted);
    return;
  }
  const bool first = !lastKnownTrusted_.has_value();
  lastKnownTrusted_ = trusted;
  if (first) {
    log().info("Accessibility trusted at launch: %{bool,public}d", trusted);
  } else {
    log().info("Accessibility %{public}s", trusted ? "granted" : "REVOKED");
  }
  // Arm the poll before reporting, so that a report that stops the monitor stays stopped.
  reschedule(trusted);
  if (onChange) onChange(trusted);
}

void AccessibilityPermissionMonitor::reschedule(bool trusted) {
  const Duration wanted = seconds(trusted ? 5.0 : 1.0);
  // A running timer with the right interval is kept, so extra calls to check() do not push back
  // the next poll.
  if (timer_ && timer_->interval() == wanted && timer_->isRunning()) return;
  // The monitor outlives its timer, which stops (on this thread) before the monitor is gone.
  timer_ = std::make_unique<RepeatingTimer>(main_, wanted, [this] { check(); });
}

std::optional<Duration> AccessibilityPermissionMonitor::pollInterval() const {
  if (!timer_) return std::nullopt;
  return timer_->interval();
}

AccessibilityPermissionMonitor::Opener AccessibilityPermissionMonitor::defaultOpener() { return launchDetached; }

void AccessibilityPermissionMonitor::openSettingsPane(const Opener& open) {
  for (const auto& command : accessibilitySettingsCommands()) {
    // The first command the opener accepts ends the search, so the order of the list is the order
    // of preference.
    if (open(command)) return;
  }
  log().error("Could not open the Accessibility settings pane by any known URL form");
}

}  // namespace murmly
