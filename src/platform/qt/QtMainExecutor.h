#pragma once

#include <deque>
#include <memory>
#include <mutex>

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

 private:
  void drain();
  void arm(TimePoint deadline, std::shared_ptr<std::atomic<bool>> valid, std::shared_ptr<Job> job);

  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  int wakeFd_ = -1;
  std::unique_ptr<QObject> context_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace murmly
