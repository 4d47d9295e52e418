#pragma once

#include "support/Clock.h"
#include "support/Executor.h"

namespace murmly {

// Runs delayed work once. Production: SystemScheduler on the serial queue
// "com.murmly.insertion.scheduler", so scheduled jobs never run at the same time as each other.
class Scheduling {
 public:
  virtual ~Scheduling() = default;

  // Runs `job` once after `delay`; answers at once.
  virtual void schedule(Duration delay, Job job) = 0;
};

}  // namespace murmly
