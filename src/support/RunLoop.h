#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "support/Executor.h"

namespace murmly {

// What a descriptor source waits for, and what it was woken by. `hangUp` and `error` are always
// reported, whether asked for or not.
enum class DescriptorEvents : std::uint32_t { none = 0, readable = 1, writable = 2, hangUp = 4, error = 8 };
constexpr DescriptorEvents operator|(DescriptorEvents a, DescriptorEvents b) {
  return static_cast<DescriptorEvents>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr DescriptorEvents operator&(DescriptorEvents a, DescriptorEvents b) {
  return static_cast<DescriptorEvents>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr bool hasAny(DescriptorEvents events, DescriptorEvents of) { return (events & of) != DescriptorEvents::none; }

// The RAII handle of one descriptor watched by a RunLoop. Destroying it or cancel() stops the
// watch; called on the loop's thread, the handler is not called again from then on. The
// descriptor itself stays open (its owner closes it, after cancelling). Outliving the loop is
// harmless.
class DescriptorSource {
 public:
  DescriptorSource() = default;
  explicit DescriptorSource(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  DescriptorSource(DescriptorSource&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  DescriptorSource& operator=(DescriptorSource&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;
  ~DescriptorSource() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

// A run loop for one thread: blocks performed in FIFO order, one-shot and repeating timers at
// absolute deadlines, file descriptors watched for readiness, wake-up and stop. It is an
// executor, so tasks can run on it.
//
// The loop sleeps in epoll (its wake-up is an eventfd), so one thread can wait on a connection's
// descriptor (X11, D-Bus, the sound server) and still serve posted blocks and timers.
//
// Production threads call run(), which blocks until stop(). Tests drive a loop on a ManualClock
// by hand with runUntilIdle() (see ManualExecutor). Blocks posted before a timer becomes due run
// before it; due timers run in deadline order. An exception escaping a job is logged and the
// loop goes on.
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

  // Watches `fd` (level-triggered): while it is ready for any of `events`, the loop calls
  // `handler` on its thread with what it is ready for, between jobs; the handler reads or writes
  // until the descriptor would block (or cancels the source), else it is called again. One source
  // per descriptor per loop. Any thread. Throws std::system_error when the kernel refuses the
  // descriptor (already watched, not pollable, a closed loop).
  [[nodiscard]] DescriptorSource addDescriptorSource(int fd, DescriptorEvents events,
                                                     std::function<void(DescriptorEvents)> handler);

  // Runs `job` on the loop's thread and waits until it has run; runs it inline when called on
  // that thread. Answers false when the loop dropped the job (it was destroyed meanwhile). An
  // exception from the job reaches the caller. The loop must be running (or be run by another
  // thread): a loop nobody runs never answers.
  bool postAndWait(Job job);

  // Runs until stop() is called; the calling thread becomes the loop's thread.
  void run();
  // Asks run() to return after the job it is running. Any thread.
  void stop();
  // Interrupts a wait so the loop re-reads its queues. Any thread.
  void wakeUp();

  // Runs every block that is ready, every timer due at the clock's current time and the handler
  // of every ready descriptor, including work they add, and returns the number of jobs and
  // handlers run. Does not wait.
  std::size_t runUntilIdle();

  // The earliest deadline of a valid timer, if any.
  std::optional<TimePoint> nextTimerDeadline() const;

  bool hasReadyWork() const;

  // Blocks (in real time) until work arrives, a watched descriptor is ready or `timeout` passes.
  // For tests that wait on work coming from other threads; never while another thread runs run().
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
  struct Poller;

  // Takes the next job to run at `now`, if any. Requires mutex_.
  std::optional<Job> takeReadyLocked(TimePoint now);
  bool hasReadyWorkLocked() const;
  // Waits in epoll up to `timeout` (none: without limit), then calls the handlers of the ready
  // descriptors. Answers the number of handlers called.
  std::size_t poll(std::optional<Duration> timeout);
  // Wakes a thread sleeping in poll(). Requires mutex_.
  void signalLocked();
  void dropAll();

  const std::string name_;
  const Clock& clock_;
  std::shared_ptr<Poller> poller_;
  mutable std::mutex mutex_;
  std::deque<Job> blocks_;
  std::priority_queue<Timer, std::vector<Timer>, Later> timers_;
  std::uint64_t nextSequence_ = 0;
  bool stopRequested_ = false;
  bool closed_ = false;
  bool wakeRequested_ = false;
  bool sleeping_ = false;   // a thread is (about to be) in epoll_wait
  bool signalled_ = false;  // the eventfd was written since that thread went to sleep
};

}  // namespace murmly
