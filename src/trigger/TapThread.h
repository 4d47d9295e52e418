#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "support/Clock.h"
#include "support/Executor.h"

namespace murmly {

class RunLoop;

// The thread an event tap lives on: a run loop that serves posted blocks, timers and the tap's
// event source. Production uses a dedicated thread; tests substitute a loop they drive by hand
// on virtual time.
class TapThread {
 public:
  virtual ~TapThread() = default;

  virtual RunLoop& runLoop() = 0;

  // Runs `job` on the thread and waits until it has run, or at most `timeout`. Answers whether
  // it ran in time; a job that did not goes on running later.
  virtual bool runAndWait(Job job, std::optional<Duration> timeout) = 0;
};

using TapThreadFactory = std::function<std::shared_ptr<TapThread>()>;

// A new thread named "com.murmly.triggerkey.tap" (the kernel keeps its last 15 characters) at
// user-interactive priority. Destroying it ends the thread after the jobs already posted; when
// that happens on the thread itself, the join is left to a thread of its own.
std::shared_ptr<TapThread> makeTriggerTapThread();

}  // namespace murmly
