/*
 * Tracks which executor the calling thread is running jobs for, and delivers jobs to executors
 * that may already be gone. A thread-local pointer, set and restored by CurrentScope, is what
 * currentExecutor() and isCurrent() read. ExecutorLifetime guards its executor pointer with a
 * reader-writer lock: posts share it, while end() needs it exclusively.
 */
#include "support/Executor.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "support/Error.h"
#include "support/Logger.h"

namespace murmly {
namespace {
thread_local Executor* tlsCurrentExecutor = nullptr;
}

bool ExecutorLifetime::post(Job job) {
  {
    // The lock stays held through the executor's own post(), so end() can't clear the pointer
    // while a delivery is under way.
    std::shared_lock lock(mutex_);
    if (executor_) {
      executor_->post(std::move(job));
      return true;
    }
  }
  job = nullptr;  // may abandon a task, whose clean-up may post again: no lock is held here
  return false;
}

bool ExecutorLifetime::isAlive() const {
  std::shared_lock lock(mutex_);
  return executor_ != nullptr;
}

Executor* ExecutorLifetime::executor() const {
  std::shared_lock lock(mutex_);
  return executor_;
}

void ExecutorLifetime::end() {
  std::unique_lock lock(mutex_);
  executor_ = nullptr;
}

Executor* currentExecutor() { return tlsCurrentExecutor; }

bool Executor::isCurrent() const {
  if (tlsCurrentExecutor == this) return true;
  // A thread running another executor's job doesn't count as this one's, even when it is this
  // one's home thread.
  if (tlsCurrentExecutor) return false;
  const auto home = homeThread();
  return home && *home == std::this_thread::get_id();
}

// Keeping the previous value lets scopes nest: a scope for B opened inside A's puts A back when it
// closes.
Executor::CurrentScope::CurrentScope(Executor* executor) : previous_(tlsCurrentExecutor) {
  tlsCurrentExecutor = executor;
}

Executor::CurrentScope::~CurrentScope() { tlsCurrentExecutor = previous_; }

void detail::runJob(const Job& job, const Executor& where) noexcept {
  try {
    job();
  } catch (const std::exception& error) {
    appLogger("runtime").fault("A job on %{public}s ended with an uncaught error: %{public}s", where.name(),
                               localizedDescription(error));
  } catch (...) {
    appLogger("runtime").fault("A job on %{public}s ended with an uncaught error", where.name());
  }
}

#ifndef NDEBUG
void assertOnExecutor(const Executor& executor, const char* what) {
  if (executor.isCurrent()) return;
  const Executor* current = currentExecutor();
  std::fprintf(stderr, "murmly: %s used off its executor \"%s\" (on %s)\n", what ? what : "an object",
               executor.name().c_str(), current ? ("\"" + current->name() + "\"").c_str() : "no executor");
  std::abort();
}
#endif

}  // namespace murmly
