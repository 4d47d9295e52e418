#pragma once

#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "audio/WarmupTimeline.h"
#include "support/Logger.h"
#include "support/Task.h"

namespace murmly {

// Times the steps of one audio start into a WarmupTimeline and marks each measured step with a
// "warmup" signpost interval. Has no lock: during one start the starting task and the engine
// queue use it in turn, never at the same time (each awaits the other).
class WarmupProfiler {
 public:
  // The timeline starts now.
  WarmupProfiler();

  // Runs `work`, records `step` with its duration whether it returned or threw, and answers its
  // value or rethrows its failure.
  template <class F>
  auto measure(WarmupStep step, F&& work) -> std::invoke_result_t<F&> {
    SignpostInterval interval = beginInterval(step);
    const std::uint64_t start = monotonicNanoseconds();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        work();
        finishStep(step, start, interval);
      } else {
        auto value = work();
        finishStep(step, start, interval);
        return value;
      }
    } catch (...) {
      finishStep(step, start, interval);
      throw;
    }
  }

  // The asynchronous form: awaits `work` (a Task), with the same recording rules.
  template <class T>
  Task<T> measureAsync(WarmupStep step, Task<T> work) {
    SignpostInterval interval = beginInterval(step);
    const std::uint64_t start = monotonicNanoseconds();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await std::move(work);
      } catch (...) {
        failure = std::current_exception();
      }
      finishStep(step, start, interval);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<T> value;
      try {
        value.emplace(co_await std::move(work));
      } catch (...) {
        failure = std::current_exception();
      }
      finishStep(step, start, interval);
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*value);
    }
  }

  // Appends an entry lasting from `since` (a monotonicNanoseconds() reading, possibly taken on
  // another thread) to now. No signpost.
  void record(WarmupStep step, std::uint64_t since);
  void finish();

  const WarmupTimeline& timeline() const { return timeline_; }

 private:
  static SignpostInterval beginInterval(WarmupStep step);
  void finishStep(WarmupStep step, std::uint64_t start, SignpostInterval& interval);

  WarmupTimeline timeline_;
};

}  // namespace murmly
