#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <utility>

#include "support/Task.h"

namespace murmly::testing {

// The answers of one asynchronous operation of a fake, as the test scripts them: every call
// answers at once (with a value or an error), or, while held, waits until the test answers it.
// Held calls ignore cancellation, as a stage busy with blocking work does. Used on one thread
// (the test's main executor).
template <class T>
class ScriptedCalls {
 public:
  explicit ScriptedCalls(T answer = T{}) : answer_(std::move(answer)) {}

  // Every later call answers `answer` at once.
  void answerWith(T answer) {
    answer_ = std::move(answer);
    failure_ = nullptr;
    held_ = false;
  }
  // Every later call fails with `error` at once.
  template <class E>
  void failWith(E error) {
    failure_ = std::make_exception_ptr(std::move(error));
    held_ = false;
  }
  // Every later call waits for answerNext() or failNext().
  void hold() { held_ = true; }

  // The calls waiting for an answer.
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t callCount() const { return calls_; }

  // Answers the oldest waiting call; false when none waits.
  bool answerNext(T answer) {
    if (waiting_.empty()) return false;
    auto continuation = std::move(waiting_.front());
    waiting_.pop_front();
    continuation.resume(std::move(answer));
    return true;
  }
  template <class E>
  bool failNext(E error) {
    if (waiting_.empty()) return false;
    auto continuation = std::move(waiting_.front());
    waiting_.pop_front();
    continuation.resumeThrowing(std::make_exception_ptr(std::move(error)));
    return true;
  }

  // The operation itself, for the fake to return.
  Task<T> call() {
    ++calls_;
    if (!held_) {
      if (failure_) std::rethrow_exception(failure_);
      co_return answer_;
    }
    auto park = [this](Continuation<T> continuation) { waiting_.push_back(std::move(continuation)); };
    T answer = co_await withContinuation<T>(park);
    co_return answer;
  }

 private:
  T answer_;
  std::exception_ptr failure_;
  bool held_ = false;
  std::size_t calls_ = 0;
  std::deque<Continuation<T>> waiting_;
};

}  // namespace murmly::testing
