#pragma once

#include <exception>
#include <memory>
#include <type_traits>

#include "support/Executor.h"
#include "support/Task.h"

namespace murmly {

// Waits for a launched task and answers its outcome; cancelling the waiting task cancels that
// task too (the waiter still receives the task's own outcome, which a task that honours
// cancellation gives soon). The waiter resumes on its own executor.
template <class T>
Task<T> awaitForwardingCancellation(Executor& relayExecutor, std::shared_ptr<Task<T>> task) {
  auto start = [task, &relayExecutor](Continuation<T> continuation) {
    auto relay = [task, continuation]() -> Task<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await *task;
          continuation.resume();
        } else {
          T value = co_await *task;
          continuation.resume(std::move(value));
        }
      } catch (...) {
        continuation.resumeThrowing(std::current_exception());
      }
    };
    auto relaying = launch(relayExecutor, std::move(relay));
  };
  auto onCancel = [task](Continuation<T>) { task->cancel(); };
  if constexpr (std::is_void_v<T>) {
    co_await withContinuation<T>(start, onCancel);
  } else {
    T value = co_await withContinuation<T>(start, onCancel);
    co_return value;
  }
}

// Runs the task that `make()` answers as a task of its own on `executor` and hands its outcome
// to the calling task, which resumes on its own executor; cancelling the caller cancels it.
template <class Make>
auto runTaskOn(Executor& executor, Make make) -> std::invoke_result_t<Make&> {
  using TaskType = std::invoke_result_t<Make&>;
  auto task = std::make_shared<TaskType>(launch(executor, std::move(make)));
  return awaitForwardingCancellation(executor, std::move(task));
}

}  // namespace murmly
