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

}  // namespace murmly
