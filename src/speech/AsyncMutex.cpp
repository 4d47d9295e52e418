#include "speech/AsyncMutex.h"

namespace murmly {

void AsyncMutex::Core::release() {
  for (;;) {
    std::optional<Continuation<void>> next;
    {
      std::lock_guard guard(mutex);
      if (waiters.empty()) {
        held = false;
        return;
      }
      next.emplace(std::move(waiters.front()));
      waiters.pop_front();
    }
    // The lock passes to the waiter as it is; a waiter that can no longer be resumed (its task
    // was abandoned) hands it on to the next one.
    if (next->resume()) return;
  }
}

bool AsyncMutex::isLocked() const {
  std::lock_guard guard(core_->mutex);
  return core_->held;
}

Task<AsyncMutex::Lock> AsyncMutex::lock() {
  auto core = core_;
  {
    std::lock_guard guard(core->mutex);
    if (!core->held) {
      core->held = true;
      co_return Lock(std::make_shared<Lock::Token>(core));
    }
  }
  auto enqueue = [core](Continuation<void> continuation) {
    std::unique_lock guard(core->mutex);
    if (!core->held) {
      core->held = true;
      guard.unlock();
      continuation.resume();
      return;
    }
    core->waiters.push_back(std::move(continuation));
  };
  co_await withContinuation<void>(enqueue);
  co_return Lock(std::make_shared<Lock::Token>(core));
}

}  // namespace murmly
