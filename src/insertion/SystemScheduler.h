#pragma once

#include "insertion/Scheduling.h"
#include "support/SerialQueue.h"

namespace murmly {

// Delayed jobs on one serial queue ("com.murmly.insertion.scheduler" in production), timed by the
// queue's clock. The queue must outlive the scheduler; a job still pending when the queue shuts
// down is dropped.
class SystemScheduler final : public Scheduling {
 public:
  // The label of the queue the composition root creates for it.
  static constexpr const char* kQueueLabel = "com.murmly.insertion.scheduler";

  explicit SystemScheduler(SerialQueue& queue) : queue_(queue) {}

  void schedule(Duration delay, Job job) override;

 private:
  SerialQueue& queue_;
};

}  // namespace murmly
