#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "formatting/contract/FormattingBudget.h"
#include "support/Clock.h"
#include "support/Error.h"
#include "support/Executor.h"
#include "support/Task.h"
#include "support/WorkerPool.h"

namespace murmly {

namespace detail {
template <class>
struct DeadlineTaskValue;
template <class T>
struct DeadlineTaskValue<Task<T>> {
  using type = T;
};
}  // namespace detail

// Runs one asynchronous operation against a time budget and answers whichever comes first: the
// operation's value, its error, the end of the budget (FormattingBudget::DeadlineExceeded) or
// the cancellation of the calling task (CancellationError).
//
// The operation and the budget's timer run as two independent tasks launched on `executor`
// (the shared worker threads unless a caller says otherwise; its clock measures the budget).
// Whoever finishes first decides, once, under a lock; that finisher requests cancellation of
// both tasks. A losing operation is abandoned, not awaited: it keeps running until it notices
// the cancellation or ends, and whatever it produces is dropped. The caller therefore never
// waits much longer than the budget, whatever the operation does.
class FormattingDeadline {
 public:
  FormattingDeadline() = delete;

  // `operation` is a copyable callable, called at most once inside the operation task, that
  // answers a Task<T>; T must be copyable. It may run on another thread than the caller.
  template <class F>
  static auto run(Duration within, F operation, Executor& executor = WorkerPool::shared())
      -> Task<typename detail::DeadlineTaskValue<std::invoke_result_t<F&>>::type>;

 private:
  template <class T>
  class Race;
};

template <class T>
class FormattingDeadline::Race {
 public:
  using Outcome = std::variant<T, std::exception_ptr>;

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

template <class F>
auto FormattingDeadline::run(Duration within, F operation, Executor& executor)
    -> Task<typename detail::DeadlineTaskValue<std::invoke_result_t<F&>>::type> {
  using T = typename detail::DeadlineTaskValue<std::invoke_result_t<F&>>::type;
  static_assert(!std::is_void_v<T>, "the operation must answer a value");
  using Outcome = typename Race<T>::Outcome;

  auto race = std::make_shared<Race<T>>();

  auto operationTask = [race, operation = std::move(operation)]() mutable -> Task<void> {
    if (isTaskCancelled()) {
      race->finish(Outcome(std::make_exception_ptr(CancellationError())));
      co_return;
    }
    std::optional<Outcome> outcome;
    try {
      outcome.emplace(std::in_place_index<0>, co_await operation());
    } catch (...) {
      outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
    race->finish(std::move(*outcome));
  };

  auto timerTask = [race, within]() -> Task<void> {
    try {
      co_await sleepFor(within);
    } catch (const CancellationError&) {
      co_return;
    }
    race->finish(Outcome(std::make_exception_ptr(FormattingBudget::DeadlineExceeded())));
  };

  // Runs while the caller suspends; from here on the caller may be resumed on any thread.
  auto start = [race, &executor, operationTask = std::move(operationTask),
                timerTask = std::move(timerTask)](Continuation<T> continuation) mutable {
    race->install(std::move(continuation));
    race->track(launch(executor, std::move(operationTask)));
    race->track(launch(executor, std::move(timerTask)));
  };
  // Also runs at once when the caller was cancelled before it got here.
  auto onCancel = [race](Continuation<T>) {
    race->finish(Outcome(std::make_exception_ptr(CancellationError())));
  };

  T value = co_await withContinuation<T>(std::move(start), onCancel);
  co_return value;
}

}  // namespace murmly
