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
#include "support/Timeout.h"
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
      -> Task<typename detail::DeadlineTaskValue<std::invoke_result_t<F&>>::type> {
    using T = typename detail::DeadlineTaskValue<std::invoke_result_t<F&>>::type;
    static_assert(!std::is_void_v<T>, "the operation must answer a value");
    auto expired = [] { return std::make_exception_ptr(FormattingBudget::DeadlineExceeded()); };
    return detail::raceAgainstDeadline<T>(executor, within, std::move(operation), expired);
  }
};

}  // namespace murmly
