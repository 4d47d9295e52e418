#pragma once

#include <exception>
#include <memory>
#include <stop_token>
#include <type_traits>

#include "support/Executor.h"
#include "support/Task.h"

namespace murmly {

// Runs blocking `function(std::stop_token)` on `queue` and resumes the caller on its own
// executor with the result or the error. Cancelling the caller asks the token to stop; the
// caller still waits for the function, which is expected to notice the token soon (a loop that
// checks it per piece of work).
template <class F>
auto runStoppableOn(Executor& queue, F function) -> Task<std::invoke_result_t<F&, std::stop_token>> {
  using R = std::invoke_result_t<F&, std::stop_token>;
  auto shared = std::make_shared<F>(std::move(function));
  auto stop = std::make_shared<std::stop_source>();
  auto start = [&queue, shared, stop](Continuation<R> continuation) {
    queue.post([shared, stop, continuation] {
      try {
        if constexpr (std::is_void_v<R>) {
          (*shared)(stop->get_token());
          continuation.resume();
        } else {
          continuation.resume((*shared)(stop->get_token()));
        }
      } catch (...) {
        continuation.resumeThrowing(std::current_exception());
      }
    });
  };
  auto onCancel = [stop](Continuation<R>) { stop->request_stop(); };
  if constexpr (std::is_void_v<R>) {
    co_await withContinuation<R>(start, onCancel);
  } else {
    R result = co_await withContinuation<R>(start, onCancel);
    co_return result;
  }
}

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
