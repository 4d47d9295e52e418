#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace murmly {

// Monotonic time as every timer, sleep and budget in Murmly reads it. Production code reads the
// system's steady clock; tests substitute a ManualClock and move it by hand.
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The steady clock of the operating system. One process-wide instance is enough; it lives until
// the process ends.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  static SteadyClock& shared();
};

// Virtual time for tests: stands still until advanced. Thread-safe to read.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary but fixed point well away from zero, so that subtracting a few seconds
  // never underflows.
  ManualClock() : nanos_(std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count()) {}
  TimePoint now() const override { return TimePoint(Duration(nanos_.load(std::memory_order_acquire))); }
  void advance(Duration by) { nanos_.fetch_add(by.count(), std::memory_order_acq_rel); }
  void set(TimePoint to) { nanos_.store(to.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<Duration::rep> nanos_;
};

// The monotonic counter in nanoseconds, read once per call; the warm-up timings and the trigger
// hop timestamps share it.
std::uint64_t monotonicNanoseconds();

// The media clock in seconds (monotonic; time asleep is not counted), for tap liveness
// and interface timing.
double mediaTimeSeconds();

// Seconds as a Duration, rounded to the nearest nanosecond.
constexpr Duration seconds(double s) {
  return Duration(static_cast<Duration::rep>(s * 1e9 + (s >= 0 ? 0.5 : -0.5)));
}
constexpr Duration milliseconds(double ms) { return seconds(ms / 1000.0); }
constexpr double toSeconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }
constexpr double toMilliseconds(Duration d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace murmly
