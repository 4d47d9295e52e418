#pragma once

#include <memory>

#include "support/Executor.h"

class QObject;

namespace murmly {

// The main executor: jobs run on the thread of Qt's event loop (the main thread), in FIFO order,
// delayed jobs on Qt's precise timers. Requires a QCoreApplication (or QApplication) to exist;
// jobs still pending when it is destroyed are dropped, which abandons the tasks they carried.
class QtMainExecutor final : public Executor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;

  void post(Job job) override;
  TimerHandle postAt(TimePoint deadline, Job job) override;
  const Clock& clock() const override { return SteadyClock::shared(); }
  std::string name() const override { return "main"; }

 private:
  void arm(TimePoint deadline, std::shared_ptr<std::atomic<bool>> valid, std::shared_ptr<Job> job);
  std::unique_ptr<QObject> context_;
};

}  // namespace murmly
