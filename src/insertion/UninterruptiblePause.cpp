#include "insertion/UninterruptiblePause.h"

namespace murmly {

Task<void> pauseIgnoringCancellation(Duration duration) {
  Executor& executor = currentTaskExecutor();
  // No cancel handler: a cancellation request does not end the wait.
  auto start = [&executor, duration](Continuation<void> continuation) {
    executor.postAfter(duration, [continuation] { continuation.resume(); });
  };
  co_await withContinuation<void>(start);
}

}  // namespace murmly
