#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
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

class Executor;

// Whether an executor still takes work, shared with everything that may post to it later: the
// resumers of suspended tasks, above all, which finish on other threads after the executor may
// have gone. post() delivers to the executor while it lives and destroys the job otherwise (which
// abandons the task it carried); the executor's destructor ends the lifetime first, waiting for
// posts already under way.
class ExecutorLifetime {
 public:
  explicit ExecutorLifetime(Executor* executor) : executor_(executor) {}
  ExecutorLifetime(const ExecutorLifetime&) = delete;
  ExecutorLifetime& operator=(const ExecutorLifetime&) = delete;

  // Answers false (and destroys `job` outside every lock) when the executor is gone.
  bool post(Job job);
  bool isAlive() const;
  // The executor, or nullptr once it is gone. Only for identity comparisons.
  Executor* executor() const;

 private:
  friend class Executor;
  void end();

  mutable std::shared_mutex mutex_;
  Executor* executor_;
};

// Where work runs. Every executor runs its jobs in the order they become due: posted jobs in
// FIFO order, delayed jobs by deadline (ties in the order they were posted).
//
// post() and postAt() may be called from any thread. A job posted to an executor that has shut
// down is destroyed without running; whatever it held (a suspended task, say) is abandoned, not
// leaked.
class Executor {
 public:
  Executor() : lifetime_(std::make_shared<ExecutorLifetime>(this)) {}
  virtual ~Executor() { endLifetime(); }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  virtual void post(Job job) = 0;
  virtual TimerHandle postAt(TimePoint deadline, Job job) = 0;
  TimerHandle postAfter(Duration delay, Job job) { return postAt(clock().now() + delay, std::move(job)); }

  // The clock deadlines are measured on: the steady clock in production, virtual time in tests.
  virtual const Clock& clock() const = 0;

  // True when the calling thread is this executor's: it is running one of its jobs, or it runs
  // no executor's job and is the executor's home thread.
  virtual bool isCurrent() const;

  // The thread the executor belongs to outside its jobs, if any: the main thread for the main
  // executor (Qt's own callbacks run there), the creating thread for a ManualExecutor.
  virtual std::optional<std::thread::id> homeThread() const { return std::nullopt; }

  virtual std::string name() const = 0;

  // Outlives the executor; see ExecutorLifetime.
  const std::shared_ptr<ExecutorLifetime>& lifetime() const { return lifetime_; }

 protected:
  // Stops deliveries through lifetime(). Every executor calls it first thing in its destructor,
  // before its queues go away; it waits for posts under way on other threads. Idempotent.
  void endLifetime() { lifetime_->end(); }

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

 private:
  std::shared_ptr<ExecutorLifetime> lifetime_;
};

// The executor whose job the calling thread is running, or nullptr.
Executor* currentExecutor();

namespace detail {
// Runs one job of `where`. An exception that escapes the job is logged (category "runtime") and
// goes no further: the thread lives on and the rest of the queue still runs.
void runJob(const Job& job, const Executor& where) noexcept;
}  // namespace detail

// Debug builds: stops the process with a message naming `what` when the calling thread is not
// `executor`'s. Objects confined to one executor (the main-thread state) call it where they are
// used. Release builds check nothing.
#ifdef NDEBUG
inline void assertOnExecutor(const Executor&, const char* = nullptr) {}
#else
void assertOnExecutor(const Executor& executor, const char* what = nullptr);
#endif

}  // namespace murmly
