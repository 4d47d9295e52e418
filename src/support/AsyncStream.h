#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "support/Task.h"

namespace murmly {

// A stream of values from any number of producers (any thread) to one consumer task.
//
// Copies share one stream. yield() buffers a value, or hands it straight to a waiting
// consumer; next() answers the next value, or none once the stream is finished and drained or
// the consuming task is cancelled. With a buffer limit the oldest buffered values are dropped
// first, so a slow consumer sees the newest ones.
template <class T>
class AsyncStream {
 public:
  explicit AsyncStream(std::size_t bufferLimit = 0) : core_(std::make_shared<Core>()) {
    core_->limit = bufferLimit;
  }

  // Answers false when the stream is finished and the value was dropped. A value answered true
  // reaches the consumer (unless the buffer limit drops it for a newer one).
  bool yield(T value) const {
    std::optional<Continuation<std::optional<T>>> waiter;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->finished) return false;
      if (core_->waiter) {
        waiter = std::move(core_->waiter);
        core_->waiter.reset();
      } else {
        core_->pushLocked(std::move(value));
        return true;
      }
    }
    std::optional<T> delivered(std::move(value));
    if (waiter->tryResume(delivered)) return true;
    // The consumer's cancellation resumed it first: the value waits for its next call.
    std::lock_guard lock(core_->mutex);
    core_->buffer.push_front(std::move(*delivered));
    if (core_->limit && core_->buffer.size() > core_->limit) core_->buffer.pop_back();
    return true;
  }

  // Ends the stream; buffered values are still delivered.
  void finish() const {
    std::optional<Continuation<std::optional<T>>> waiter;
    {
      std::lock_guard lock(core_->mutex);
      core_->finished = true;
      waiter = std::move(core_->waiter);
      core_->waiter.reset();
    }
    if (waiter) waiter->resume(std::nullopt);
  }

  bool isFinished() const {
    std::lock_guard lock(core_->mutex);
    return core_->finished;
  }

  // The next value; only one task may wait at a time. The stream must outlive the wait (the
  // task reads it when it first runs), so next() on a temporary stream does not compile: keep
  // the stream (a copy shares it) in a variable.
  Task<std::optional<T>> next() const& {
    auto core = core_;
    auto buffered = core->takeBuffered();
    if (buffered.first) co_return std::move(buffered.second);
    if (isTaskCancelled()) co_return std::nullopt;
    auto wait = withContinuation<std::optional<T>>(
        [core](Continuation<std::optional<T>> continuation) {
          std::unique_lock lock(core->mutex);
          if (!core->buffer.empty()) {
            std::optional<T> value(std::move(core->buffer.front()));
            core->buffer.pop_front();
            lock.unlock();
            continuation.resume(std::move(value));
          } else if (core->finished) {
            lock.unlock();
            continuation.resume(std::nullopt);
          } else {
            core->waiter = std::move(continuation);
          }
        },
        [core](Continuation<std::optional<T>> continuation) {
          {
            std::lock_guard lock(core->mutex);
            core->waiter.reset();
          }
          continuation.resume(std::nullopt);
        });
    auto received = co_await wait;
    co_return received;
  }
  Task<std::optional<T>> next() && = delete;

 private:
  struct Core {
    void pushLocked(T value) {
      buffer.push_back(std::move(value));
      if (limit && buffer.size() > limit) buffer.pop_front();
    }
    // (true, value) when a value is buffered; (true, none) when finished and drained.
    std::pair<bool, std::optional<T>> takeBuffered() {
      std::lock_guard lock(mutex);
      if (!buffer.empty()) {
        std::optional<T> value(std::move(buffer.front()));
        buffer.pop_front();
        return {true, std::move(value)};
      }
      return {finished, std::nullopt};
    }
    std::mutex mutex;
    std::deque<T> buffer;
    std::optional<Continuation<std::optional<T>>> waiter;
    std::size_t limit = 0;
    bool finished = false;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace murmly
