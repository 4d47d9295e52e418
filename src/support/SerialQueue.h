#pragma once

#include <memory>
#include <string>
#include <thread>

#include "support/RunLoop.h"

namespace murmly {

// Scheduling priority of a thread, best effort: mapped to nice values, which an unprivileged
// process can only lower (a failed raise is ignored).
enum class QueuePriority { userInteractive, userInitiated, utility, background };

// A serial queue with a thread of its own: jobs run one at a time in FIFO order, delayed jobs
// at their deadlines. The thread carries the queue's name (its last 15 characters, the kernel's
// limit). It also exposes its run loop, so a dedicated thread that needs timers (the trigger-key
// tap) is a serial queue too.
//
// Destroying the queue runs the jobs already posted, drops timers not yet due, and joins the
// thread; it must not be destroyed from its own thread.
class SerialQueue final : public Executor {
 public:
  SerialQueue(std::string name, QueuePriority priority, const Clock& clock = SteadyClock::shared());
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Job job) override { loop_.post(std::move(job)); }
  TimerHandle postAt(TimePoint deadline, Job job) override { return loop_.postAt(deadline, std::move(job)); }
  const Clock& clock() const override { return loop_.clock(); }
  std::string name() const override { return loop_.name(); }
  bool isCurrent() const override { return isCurrentThread(); }

  // Runs `job` on the queue's thread and waits for it (inline when already there); see
  // RunLoop::postAndWait. For stopping what the thread serves synchronously.
  bool postAndWait(Job job) { return loop_.postAndWait(std::move(job)); }

  // The loop of the queue's thread: timers and descriptor sources.
  RunLoop& runLoop() { return loop_; }
  bool isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  RunLoop loop_;
  std::thread thread_;
};

// Applies the name and priority to the calling thread.
void configureCurrentThread(const std::string& name, QueuePriority priority);

}  // namespace murmly
