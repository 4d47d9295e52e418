#pragma once

#include <functional>
#include <thread>

#include "support/RunLoop.h"

namespace murmly {

namespace detail {
// Constructed before the run loop that keeps a reference to it.
struct ManualClockHolder {
  ManualClock virtualClock_;
};
}  // namespace detail

// An executor on virtual time for tests: nothing runs until the test drives it, and time moves
// only when the test advances it. Work posted from other threads is accepted at any time.
class ManualExecutor final : private detail::ManualClockHolder, public RunLoop {
 public:
  explicit ManualExecutor(std::string name = "manual") : RunLoop(std::move(name), virtualClock_) {}

  ManualClock& manualClock() { return virtualClock_; }
  TimePoint now() const { return virtualClock_.now(); }

  // The test thread that created it drives it: outside any job, that thread counts as its own.
  std::optional<std::thread::id> homeThread() const override { return owner_; }

  // Advances virtual time by `by`, stopping at every timer deadline on the way in order, and
  // runs all work that becomes ready, including work added while advancing.
  std::size_t advanceBy(Duration by);

  // Runs ready work and waits (in real time, up to `timeout`) for work from other threads until
  // `done` answers true. Answers whether it did. Virtual time does not move.
  bool runUntil(const std::function<bool()>& done, Duration timeout = std::chrono::seconds(10));

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace murmly
