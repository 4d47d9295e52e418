/*
 * Drives task coroutines one step at a time. A Resumer wraps the suspended handle in a PendingStep
 * and posts it through the executor's lifetime; runStep() then publishes the task's context in a
 * thread-local and resumes the coroutine, whose awaiters read that context to arrange the next
 * step. Cancellation runs beside this, from any thread, through CancelState.
 */
#include "support/Task.h"

#include <cstdio>

namespace murmly {
namespace detail {
namespace {

thread_local std::shared_ptr<TaskContext> tlsCurrentTask;

// Abandons a task whose suspended coroutine can never be resumed: its waiters learn it, then its
// frames are destroyed so nothing leaks.
void abandonTask(const std::shared_ptr<TaskContext>& context) {
  // The exchange lets one caller through. Destroying the frames can destroy further Resumers of
  // this task, which come back here and must find the flag set.
  if (context->finished.exchange(true, std::memory_order_acq_rel)) return;
  if (context->abandonRoot) {
    context->abandonRoot(context->root);
  } else if (context->root) {
    context->root.destroy();
  }
}

// One scheduled step of a task. Dropped without running (its executor shut down), it abandons
// the task.
struct PendingStep {
  PendingStep(std::shared_ptr<TaskContext> c, std::coroutine_handle<> h) : context(std::move(c)), handle(h) {}
  PendingStep(const PendingStep&) = delete;
  PendingStep& operator=(const PendingStep&) = delete;

  std::shared_ptr<TaskContext> context;
  std::coroutine_handle<> handle;
  bool ran = false;

  void run() {
    // Set before the coroutine runs: afterwards the task may be waiting elsewhere, and the
    // destructor must not abandon it.
    ran = true;
    runStep(context, handle);
  }
  ~PendingStep() {
    if (!ran && context) abandonTask(context);
  }
};

}  // namespace

void CancelState::cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;
  {
    std::lock_guard lock(mutex_);
    // The flag flips under the lock, so a concurrent addHandler() either gets into the swapped
    // list or sees the flag and runs its handler itself.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    handlers.swap(handlers_);
  }
  // Called without the lock, since a handler may lead to removeHandler(), which takes it.
  for (auto& [id, handler] : handlers) handler();
}

std::uint64_t CancelState::addHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      const auto id = nextId_++;
      handlers_.emplace_back(id, std::move(handler));
      return id;
    }
  }
  handler();
  return 0;
}

void CancelState::removeHandler(std::uint64_t id) {
  std::function<void()> removed;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (it->first == id) {
      removed = std::move(it->second);
      handlers_.erase(it);
      return;
    }
  }
}

TaskContext* currentTaskContext() { return tlsCurrentTask.get(); }
std::shared_ptr<TaskContext> currentTaskContextShared() { return tlsCurrentTask; }

void runStep(const std::shared_ptr<TaskContext>& context, std::coroutine_handle<> handle) {
  if (context->finished.load(std::memory_order_acquire)) return;  // abandoned meanwhile
  // Saved and restored so that a step run inside another task's step leaves the outer context in
  // place.
  auto previous = std::exchange(tlsCurrentTask, context);
  handle.resume();
  tlsCurrentTask = std::move(previous);
}

void Resumer::resume() {
  if (!handle_) return;
  auto step = std::make_shared<PendingStep>(std::move(context_), std::exchange(handle_, {}));
  // A local copy, because the posted step may start on another thread and resumeOn() may replace
  // the context's lifetime before post() returns.
  auto lifetime = step->context->lifetime;
  lifetime->post([step] { step->run(); });  // dropped (and the task abandoned) when the executor is gone
}

void Resumer::abandon() {
  if (!handle_) return;
  handle_ = {};
  if (auto context = std::move(context_)) abandonTask(context);
}

void awaitOutsideTask() {
  std::fputs("murmly: a task awaitable was awaited outside a task launched on an executor\n", stderr);
  std::terminate();
}

void ResumeOnAwaiter::await_suspend(std::coroutine_handle<> handle) {
  auto context = currentTaskContextShared();
  if (!context) awaitOutsideTask();
  // Both fields must change before the step is posted, as it can start on the target at once.
  context->executor = &target;
  context->lifetime = target.lifetime();
  Resumer(std::move(context), handle).resume();
}

}  // namespace detail

bool isTaskCancelled() {
  auto* context = detail::currentTaskContext();
  return context && context->cancel->isCancelled();
}

void checkCancellation() {
  if (isTaskCancelled()) throw CancellationError();
}

Executor& currentTaskExecutor() {
  auto* context = detail::currentTaskContext();
  if (!context) detail::awaitOutsideTask();
  return *context->executor;
}

Task<void> sleepUntil(TimePoint deadline) {
  checkCancellation();
  // The timer is set on the task's thread while cancellation may arrive on any other.
  struct Timer {
    std::mutex mutex;
    TimerHandle handle;
    bool cancelled = false;
  };
  auto timer = std::make_shared<Timer>();
  // Runs inside await_suspend, so the current task is still set.
  auto start = [deadline, timer](Continuation<void> continuation) {
    auto handle = currentTaskExecutor().postAt(deadline, [continuation] { continuation.resume(); });
    std::lock_guard lock(timer->mutex);
    // Cancellation came before the handle was stored, so the timer is invalidated here instead.
    if (timer->cancelled) handle.invalidate();
    timer->handle = std::move(handle);
  };
  auto onCancel = [timer](Continuation<void> continuation) {
    {
      std::lock_guard lock(timer->mutex);
      timer->cancelled = true;
      timer->handle.invalidate();
    }
    continuation.resumeThrowing(CancellationError());
  };
  co_await withContinuation<void>(start, onCancel);
}

Task<void> sleepFor(Duration duration) {
  checkCancellation();
  // The deadline counts from when this body first runs, not from the call, because tasks are lazy.
  co_await sleepUntil(currentTaskExecutor().clock().now() + duration);
}

}  // namespace murmly
