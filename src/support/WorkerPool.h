#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "support/Executor.h"

namespace murmly {

class SerialQueue;

// The shared worker threads for asynchronous work that must not run on the main thread.
//
// Jobs start in FIFO order as soon as a thread is free. The pool grows a thread whenever a job
// arrives and none is idle, up to `maxThreads`, so work that was abandoned but keeps running (an
// overrun formatting pass, say) cannot starve later work; threads beyond `coreThreads` leave
// after `idleTimeout` without work. An exception escaping a job is logged; the worker lives on.
class WorkerPool final : public Executor {
 public:
  struct Options {
    std::size_t coreThreads = 0;  // 0: the number of processors
    std::size_t maxThreads = 64;
    Duration idleTimeout = std::chrono::seconds(30);
    // Starts one worker thread running `body`, or throws (std::system_error when the system
    // has no thread to give). Tests substitute a failing one; empty: a detached std::thread.
    std::function<void(std::function<void()> body)> startThread = nullptr;
  };

  explicit WorkerPool(std::string name);
  WorkerPool(std::string name, Options options);
  // Runs the jobs already posted, then joins every thread.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. When no worker can be started the job is queued only if some worker exists
  // to run it later; with none at all it is not queued and the error is thrown.
  void post(Job job) override;
  TimerHandle postAt(TimePoint deadline, Job job) override;
  const Clock& clock() const override { return SteadyClock::shared(); }
  std::string name() const override { return name_; }

  std::size_t threadCount() const;

  // The process-wide pool. It lives until the process exits (it is never destroyed, so that
  // work still running at exit cannot hold up the exit).
  static WorkerPool& shared();

 private:
  struct Shared;
  void spawnLocked();

  const std::string name_;
  const Options options_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<SerialQueue> timers_;  // created on the first delayed job
  std::mutex timersMutex_;
};

}  // namespace murmly
