#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "support/Clock.h"

namespace murmly {

// A unit of work posted to an executor. Jobs are copyable so that they fit std::function;
// move-only state travels in a shared_ptr.
using Job = std::function<void()>;

// The handle of a delayed job or a run-loop timer. Invalidating it keeps the job from running if
// it has not started yet; it never interrupts a job that is running. Any thread may invalidate.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> valid) : valid_(std::move(valid)) {}

  void invalidate() const {
    if (valid_) valid_->store(false, std::memory_order_release);
  }
  bool isValid() const { return valid_ && valid_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> valid_;
};

// Where work runs. Every executor runs its jobs in the order they become due: posted jobs in
// FIFO order, delayed jobs by deadline (ties in the order they were posted).
//
// post() and postAt() may be called from any thread. A job posted to an executor that has shut
// down is destroyed without running; whatever it held (a suspended task, say) is abandoned, not
// leaked.
class Executor {
 public:
  virtual ~Executor() = default;

  virtual void post(Job job) = 0;
  virtual TimerHandle postAt(TimePoint deadline, Job job) = 0;
  TimerHandle postAfter(Duration delay, Job job) { return postAt(clock().now() + delay, std::move(job)); }

  // The clock deadlines are measured on: the steady clock in production, virtual time in tests.
  virtual const Clock& clock() const = 0;

  // True when the calling thread is running this executor's jobs.
  bool isCurrent() const;

  virtual std::string name() const = 0;

 protected:
  // Marks the calling thread as running this executor's jobs for the scope's lifetime.
  class CurrentScope {
   public:
    explicit CurrentScope(Executor* executor);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    Executor* previous_;
  };
};

// The executor whose job the calling thread is running, or nullptr.
Executor* currentExecutor();

}  // namespace murmly
