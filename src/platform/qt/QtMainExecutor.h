#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "support/Executor.h"

class QObject;
class QSocketNotifier;

namespace murmly {

// The main executor: jobs run on the thread of Qt's event loop (the main thread), in FIFO order,
// delayed jobs on Qt's precise timers.
//
// Construct it on the main thread once the QCoreApplication (or QApplication) exists. post()
// may be called from any thread: jobs go into a queue of our own under a mutex, and an eventfd
// watched by the event loop wakes the main thread to drain it, so no Qt object is touched off
// the main thread. Jobs still queued when the executor is destroyed are dropped, which abandons
// the tasks they carried.
//
// FIFO holds whatever loop is spinning: a job that opens a nested event loop (a modal dialog)
// does not hold back the jobs posted after it; they run inside the nested loop, in order. An
// exception escaping a job is logged and the next job runs.
class QtMainExecutor final : public Executor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;

  void post(Job job) override;
  TimerHandle postAt(TimePoint deadline, Job job) override;
  const Clock& clock() const override { return SteadyClock::shared(); }
  std::string name() const override { return "main"; }
  // The main thread counts as the executor's also outside its jobs (Qt's own callbacks).
  std::optional<std::thread::id> homeThread() const override { return thread_; }

 private:
  void drain();
  void arm(TimePoint deadline, std::shared_ptr<std::atomic<bool>> valid, std::shared_ptr<Job> job);

  void signalLocked();

  const std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  bool signalled_ = false;  // the eventfd holds a wake-up the event loop has not read yet
  int wakeFd_ = -1;
  std::unique_ptr<QObject> context_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace murmly
