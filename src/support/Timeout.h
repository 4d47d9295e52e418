#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/Clock.h"
#include "support/Error.h"
#include "support/Executor.h"
#include "support/Task.h"

namespace murmly {

// The error of an operation that did not finish within its time-out.
class TimeoutError final : public Error {
 public:
  TimeoutError() = default;
  explicit TimeoutError(Duration after) : after_(after) {}
  std::optional<std::string> errorDescription() const override;
  std::string domain() const override { return "Murmly.Timeout"; }
  // The time-out that ran out, when known.
  std::optional<Duration> after() const { return after_; }

 private:
  std::optional<Duration> after_;
};

namespace detail {

// One race between an operation and a timer, decided once under a lock by whichever finishes
// first (or by the caller's cancellation). The decider cancels both tasks; the loser is
// abandoned, not awaited: it runs until it notices the cancellation or ends, and whatever it
// produces is dropped.
template <class T>
class DeadlineRace {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Outcome = std::variant<Value, std::exception_ptr>;

  // Stores the suspended caller's continuation, or resumes it at once when the race is decided.
  void install(Continuation<T> continuation) {
    std::optional<Outcome> decided;
    {
      std::lock_guard lock(lock_);
      if (!result_) {
        continuation_.emplace(std::move(continuation));
        return;
      }
      decided = *result_;
    }
    resume(continuation, std::move(*decided));
  }

  // The first call decides the race: it cancels every tracked task and resumes the caller if it
  // has suspended. Later calls change nothing.
  void finish(Outcome outcome) {
    std::optional<Continuation<T>> continuation;
    std::vector<Task<void>> tasks;
    {
      std::lock_guard lock(lock_);
      if (result_) return;
      result_ = outcome;
      continuation.swap(continuation_);
      tasks.swap(tasks_);
    }
    for (const Task<void>& task : tasks) task.cancel();
    if (continuation) resume(*continuation, std::move(outcome));
  }

  // Keeps a started task for cancellation; a task tracked after the decision is cancelled at once.
  void track(Task<void> task) {
    {
      std::lock_guard lock(lock_);
      if (!result_) {
        tasks_.push_back(std::move(task));
        return;
      }
    }
    task.cancel();
  }

 private:
  static void resume(const Continuation<T>& continuation, Outcome outcome) {
    if (outcome.index() == 0) {
      continuation.resume(std::move(std::get<0>(outcome)));
    } else {
      continuation.resumeThrowing(std::get<1>(std::move(outcome)));
    }
  }

  std::mutex lock_;
  std::optional<Continuation<T>> continuation_;
  std::optional<Outcome> result_;
  std::vector<Task<void>> tasks_;
};

// Runs `operation()` (a copyable callable answering a Task<T>, called at most once) and a timer
// of `within` as two tasks launched on `executor` (whose clock measures the time), and answers
// whichever comes first: the operation's value or error, `expired()` when the time runs out, or
// CancellationError when the calling task is cancelled. The caller never waits much longer than
// `within`, whatever the operation does.
template <class T, class F>
Task<T> raceAgainstDeadline(Executor& executor, Duration within, F operation,
                            std::function<std::exception_ptr()> expired) {
  using Race = DeadlineRace<T>;
  using Outcome = typename Race::Outcome;
  auto race = std::make_shared<Race>();

  auto operationTask = [race, operation = std::move(operation)]() mutable -> Task<void> {
    if (isTaskCancelled()) {
      race->finish(Outcome(std::make_exception_ptr(CancellationError())));
      co_return;
    }
    std::optional<Outcome> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await operation();
        outcome.emplace(std::in_place_index<0>);
      } else {
        outcome.emplace(std::in_place_index<0>, co_await operation());
      }
    } catch (...) {
      outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
    race->finish(std::move(*outcome));
  };

  auto timerTask = [race, within, expired = std::move(expired)]() -> Task<void> {
    try {
      co_await sleepFor(within);
    } catch (const CancellationError&) {
      co_return;
    }
    race->finish(Outcome(expired()));
  };

  // Runs while the caller suspends; from here on the caller may be resumed on any thread.
  auto start = [race, &executor, operationTask = std::move(operationTask),
                timerTask = std::move(timerTask)](Continuation<T> continuation) mutable {
    race->install(std::move(continuation));
    race->track(launch(executor, std::move(operationTask)));
    race->track(launch(executor, std::move(timerTask)));
  };
  // Also runs at once when the caller was cancelled before it got here.
  auto onCancel = [race](Continuation<T>) { race->finish(Outcome(std::make_exception_ptr(CancellationError()))); };

  if constexpr (std::is_void_v<T>) {
    co_await withContinuation<T>(std::move(start), onCancel);
  } else {
    T value = co_await withContinuation<T>(std::move(start), onCancel);
    co_return value;
  }
}

}  // namespace detail

// Awaits `operation` (a task not launched yet) for at most `within` on `executor`'s clock, and
// answers its value or error; when the time runs out first the operation is cancelled and
// abandoned (it ends on its own, its result dropped) and the wait fails with TimeoutError.
// Cancelling the calling task ends the wait at once with CancellationError. The operation runs
// as its own task on `executor`, so it may be a runOn() whose function polls its stop token.
template <class T>
Task<T> withTimeout(Executor& executor, Duration within, Task<T> operation) {
  auto shared = std::make_shared<Task<T>>(std::move(operation));
  auto start = [shared]() -> Task<T> { return std::move(*shared); };
  auto expired = [within] { return std::make_exception_ptr(TimeoutError(within)); };
  return detail::raceAgainstDeadline<T>(executor, within, std::move(start), expired);
}

// The same on the calling task's executor.
template <class T>
Task<T> withTimeout(Duration within, Task<T> operation) {
  if constexpr (std::is_void_v<T>) {
    co_await withTimeout(currentTaskExecutor(), within, std::move(operation));
  } else {
    T value = co_await withTimeout(currentTaskExecutor(), within, std::move(operation));
    co_return value;
  }
}

}  // namespace murmly
