#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "support/Executor.h"

namespace murmly {

// A run loop for one thread: blocks performed in FIFO order, one-shot and repeating timers at
// absolute deadlines, wake-up and stop. It is an executor, so tasks can run on it.
//
// Production threads call run(), which blocks until stop(). Tests drive a loop on a ManualClock
// by hand with runUntilIdle() (see ManualExecutor). Blocks posted before a timer becomes due run
// before it; due timers run in deadline order.
class RunLoop : public Executor {
 public:
  RunLoop(std::string name, const Clock& clock);
  ~RunLoop() override;

  void post(Job job) override;
  TimerHandle postAt(TimePoint deadline, Job job) override;
  const Clock& clock() const override { return clock_; }
  std::string name() const override { return name_; }

  // A repeating timer: first fires at `firstFire`, then every `interval` after the previous
  // scheduled fire time. Fires missed while the loop was busy are skipped, not queued, as
  // run-loop timers do.
  TimerHandle addRepeatingTimer(TimePoint firstFire, Duration interval, Job job);

  // Runs until stop() is called; the calling thread becomes the loop's thread.
  void run();
  // Asks run() to return after the job it is running. Any thread.
  void stop();
  // Interrupts a wait so the loop re-reads its queues. Any thread.
  void wakeUp();

  // Runs every block that is ready and every timer due at the clock's current time, including
  // work they add, and returns the number of jobs run. Does not wait.
  std::size_t runUntilIdle();

  // The earliest deadline of a valid timer, if any.
  std::optional<TimePoint> nextTimerDeadline() const;

  bool hasReadyWork() const;

  // Blocks (in real time) until work arrives or `timeout` passes. For tests that wait on work
  // coming from other threads.
  bool waitForWork(Duration timeout);

 private:
  struct Timer {
    TimePoint deadline;
    std::uint64_t sequence;
    std::shared_ptr<std::atomic<bool>> valid;
    std::optional<Duration> interval;
    Job job;
  };
  struct Later {
    bool operator()(const Timer& a, const Timer& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
    }
  };

  // Takes the next job to run at `now`, if any. Requires mutex_.
  std::optional<Job> takeReadyLocked(TimePoint now);
  void dropAll();

  const std::string name_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> blocks_;
  std::priority_queue<Timer, std::vector<Timer>, Later> timers_;
  std::uint64_t nextSequence_ = 0;
  bool stopRequested_ = false;
  bool closed_ = false;
  bool wakeRequested_ = false;
};

}  // namespace murmly
