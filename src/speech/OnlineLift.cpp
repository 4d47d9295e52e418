/*
 * Counts overlapping network lifts under a mutex and flips the speech engine's offline switch only
 * when the count leaves or returns to zero.
 */
#include "speech/OnlineLift.h"

#include "platform/speechengine/EngineNetwork.h"
#include "support/Logger.h"

namespace murmly {

OnlineLift& OnlineLift::shared() {
  static OnlineLift* instance = new OnlineLift();
  return *instance;
}

void OnlineLift::lift(const std::string& reason) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = depth_++ == 0;
    // Switched while the lock is held, so a concurrent release cannot leave the engine's state out
    // of step with the count.
    if (first) setSpeechEngineOffline(false);
  }
  if (first) appLogger("modelstore").info("Network lifted for %{public}s", reason);
}

void OnlineLift::release(const std::string& reason) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    last = depth_-- == 1;
    if (last) setSpeechEngineOffline(true);
  }
  if (last) appLogger("modelstore").info("Network closed again after %{public}s", reason);
}

int OnlineLift::depth() const {
  std::lock_guard lock(mutex_);
  return depth_;
}

}  // namespace murmly
