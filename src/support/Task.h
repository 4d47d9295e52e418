#pragma once

// Tasks: C++20 coroutines standing in for the platform's structured concurrency.
//
//   Task<int> answer() { co_await sleepFor(seconds(1)); co_return 42; }
//   Task<int> handle = launch(mainExecutor, answer());            // starts on mainExecutor
//   launch(mainExecutor, [weak = weak_from_this()]() -> Task<void> {  // captures are kept alive
//     auto self = weak.lock();
//     if (!self) co_return;                                          // a gone target ends it
//     int v = co_await self->work();                                 // child work, same task
//   });
//
// - A Task is lazy until it is launched on an executor or awaited. launch() schedules its first
//   step on the executor (it does not run inline), so the caller can store the handle first.
// - Every step of a task runs on the executor it was launched on: after any await, the task
//   resumes there, whichever thread completed the awaited work.
// - Awaiting a Task that was not launched runs it as child work of the awaiting task: same
//   executor, same cancellation. Awaiting a launched Task waits for its result (value or
//   rethrown error) without cancelling it or being cancelled with it.
// - Cancellation is cooperative: cancel() sets a flag that checkCancellation() turns into a
//   CancellationError, and wakes cancellable waits (sleepFor, AsyncStream::next, continuations
//   given an onCancel) at once.
// - g++ 12 destroys a lambda temporary inside a co_await expression twice. Never write a lambda
//   in a co_await expression: name it first (scripts/check-coroutine-lambdas.py enforces this).
// - A task whose executor shuts down while it waits is destroyed at that wait (its locals are
//   destroyed, the rest never runs), and tasks awaiting it fail with TaskAbandonedError.

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/Clock.h"
#include "support/Error.h"
#include "support/Executor.h"

namespace murmly {

template <class T = void>
class Task;

// The error with which awaiting a task fails when that task was destroyed before it finished.
class TaskAbandonedError final : public Error {
 public:
  std::optional<std::string> errorDescription() const override {
    return "The task was abandoned before it finished.";
  }
  std::string domain() const override { return "Murmly.TaskAbandoned"; }
};

namespace detail {

// The cancellation flag of one task and the handlers to run when it is set.
class CancelState {
 public:
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void cancel();
  // Runs `handler` when the task is cancelled, at once (on this thread) if it already is.
  // Answers an id for removeHandler, or 0 when the handler already ran.
  std::uint64_t addHandler(std::function<void()> handler);
  void removeHandler(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers_;
  std::uint64_t nextId_ = 1;
};

// What a launched task and all its child work share: where it runs, its cancellation, and the
// outermost coroutine frame, which is destroyed when the task is abandoned.
struct TaskContext {
  // Where the task's steps run; resumeOn() moves them. Written only by the task's own step.
  Executor* executor = nullptr;
  std::shared_ptr<ExecutorLifetime> lifetime;  // executor's: resumptions after it is gone are dropped
  std::shared_ptr<CancelState> cancel;
  std::coroutine_handle<> root;
  // Destroys the root frame, then completes the root's state with TaskAbandonedError: waiters
  // learn of it only once the frame (and what its locals held) is gone.
  std::function<void(std::coroutine_handle<>)> abandonRoot;
  std::atomic<bool> finished{false};  // the root frame is gone (finished or destroyed)
};

// The context of the task whose step the calling thread is running, or nullptr.
TaskContext* currentTaskContext();
std::shared_ptr<TaskContext> currentTaskContextShared();

// Owns the right to resume one suspended coroutine of a task. resume() schedules the coroutine
// on the task's executor; when that executor is gone the step is dropped and the task abandoned.
// Destroying a Resumer that was never used abandons the whole task: the coroutine could never run
// again, so its frames are destroyed instead of leaked.
class Resumer {
 public:
  Resumer() = default;
  Resumer(std::shared_ptr<TaskContext> context, std::coroutine_handle<> handle)
      : context_(std::move(context)), handle_(handle) {}
  Resumer(Resumer&& other) noexcept
      : context_(std::move(other.context_)), handle_(std::exchange(other.handle_, {})) {}
  Resumer& operator=(Resumer&& other) noexcept {
    if (this != &other) {
      abandon();
      context_ = std::move(other.context_);
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Resumer(const Resumer&) = delete;
  Resumer& operator=(const Resumer&) = delete;
  ~Resumer() { abandon(); }

  explicit operator bool() const { return static_cast<bool>(handle_); }
  void resume();
  // Gives up the right without abandoning: the caller resumes the coroutine itself.
  void release() {
    handle_ = {};
    context_.reset();
  }

 private:
  void abandon();
  std::shared_ptr<TaskContext> context_;
  std::coroutine_handle<> handle_;
};

// Runs one step of a task on the calling thread (which is running the task's executor).
void runStep(const std::shared_ptr<TaskContext>& context, std::coroutine_handle<> handle);

// The result slot of one task, shared by its coroutine and its handles.
template <class T>
class TaskState {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();

  void setValue(Value v) {
    std::lock_guard lock(mutex_);
    result_.template emplace<1>(std::move(v));
  }
  void setError(std::exception_ptr e) {
    std::lock_guard lock(mutex_);
    result_.template emplace<2>(std::move(e));
  }
  // Marks the task finished and resumes every waiter. Waiters registered afterwards see the
  // result at once.
  void complete() {
    std::vector<Resumer> waiters;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      if (result_.index() == 0) result_.template emplace<2>(std::make_exception_ptr(TaskAbandonedError()));
      done_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w.resume();
  }
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      result_.template emplace<2>(std::make_exception_ptr(TaskAbandonedError()));
    }
    complete();
  }
  // Registers a waiter unless the task is done; answers false (and leaves the resumer with the
  // caller, who must release or use it) when it is.
  bool addWaiter(Resumer& waiter) {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    waiters_.push_back(std::move(waiter));
    return true;
  }
  bool isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  bool hasResult() const {
    std::lock_guard lock(mutex_);
    return result_.index() != 0;
  }
  // The result, or the rethrown error. Copies, so several waiters can read it.
  Value get() const {
    std::lock_guard lock(mutex_);
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    if (result_.index() == 0) throw std::logic_error("task result read before it finished");
    return std::get<1>(result_);
  }
  // Moves the result out, for the single awaiter of child work.
  Value take() {
    std::lock_guard lock(mutex_);
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    if (result_.index() == 0) throw std::logic_error("task result read before it finished");
    return std::move(std::get<1>(result_));
  }

 private:
  mutable std::mutex mutex_;
  std::variant<std::monostate, Value, std::exception_ptr> result_;
  bool done_ = false;
  std::vector<Resumer> waiters_;
};

template <class T>
struct Promise;

template <class T>
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise<T>> handle) noexcept {
    Promise<T>& promise = handle.promise();
    if (promise.parent) {
      // Child work: the parent resumes in the same step and reads the result; the parent's
      // Task object destroys this frame afterwards.
      promise.state->complete();
      return promise.parent;
    }
    // A launched task owns its frame: destroy it, then tell the waiters.
    auto state = std::move(promise.state);
    auto context = std::move(promise.context);
    context->finished.store(true, std::memory_order_release);
    handle.destroy();
    state->complete();
    return std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

template <class T>
struct PromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();
  std::shared_ptr<TaskContext> context;
  std::coroutine_handle<> parent;  // set when running as child work

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter<T> final_suspend() noexcept { return {}; }
  void unhandled_exception() { state->setError(std::current_exception()); }
};

template <class T>
struct Promise : PromiseBase<T> {
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& value) {
    this->state->setValue(std::forward<U>(value));
  }
};

template <>
struct Promise<void> : PromiseBase<void> {
  Task<void> get_return_object();
  void return_void() { this->state->setValue(std::monostate{}); }
};

[[noreturn]] void awaitOutsideTask();

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& other) noexcept
      : handle_(std::exchange(other.handle_, {})), state_(std::move(other.state_)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      destroyUnstarted();
      handle_ = std::exchange(other.handle_, {});
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { destroyUnstarted(); }

  bool isValid() const { return static_cast<bool>(state_); }
  // True once the task has been launched (its frame then belongs to the executor).
  bool isLaunched() const { return state_ && !handle_; }
  bool isDone() const { return state_ && state_->isDone(); }

  // Requests cancellation. Any thread.
  void cancel() const {
    if (state_) state_->cancel->cancel();
  }
  bool isCancelled() const { return state_ && state_->cancel->isCancelled(); }

  // The result of a finished task, or its rethrown error. For tests and synchronous callers.
  auto result() const { return state_->get(); }

  // Starts this task on `executor`; the first step is posted, not run inline.
  Task& launchOn(Executor& executor) & {
    start(executor);
    return *this;
  }
  Task&& launchOn(Executor& executor) && {
    start(executor);
    return std::move(*this);
  }

  // co_await on a task that was not launched: child work.
  // co_await on a launched task: waits for it.
  auto operator co_await() && { return Awaiter{this, true}; }
  auto operator co_await() & { return Awaiter{this, false}; }

 private:
  friend struct detail::Promise<T>;
  Task(Handle handle, std::shared_ptr<detail::TaskState<T>> state)
      : handle_(handle), state_(std::move(state)) {}

  void start(Executor& executor) {
    if (!handle_) return;  // already launched
    auto context = std::make_shared<detail::TaskContext>();
    context->executor = &executor;
    context->lifetime = executor.lifetime();
    context->cancel = state_->cancel;
    context->root = handle_;
    context->abandonRoot = [weak = std::weak_ptr<detail::TaskState<T>>(state_)](std::coroutine_handle<> root) {
      auto state = weak.lock();
      if (root) root.destroy();
      if (state) state->abandon();
    };
    handle_.promise().context = context;
    detail::Resumer(context, std::exchange(handle_, {})).resume();
  }

  void destroyUnstarted() {
    if (handle_) {
      handle_.destroy();
      handle_ = {};
    }
  }

  struct Awaiter {
    Task* task;
    bool rvalue;

    bool await_ready() const noexcept { return task->isLaunched() && task->isDone(); }

    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) {
      auto context = detail::currentTaskContextShared();
      if (!context) detail::awaitOutsideTask();
      if (task->handle_) {
        auto& promise = task->handle_.promise();
        promise.context = context;
        promise.parent = awaiting;
        return task->handle_;
      }
      detail::Resumer waiter(context, awaiting);
      if (task->state_->addWaiter(waiter)) return std::noop_coroutine();
      // Finished between await_ready and here: continue at once. The resumer must not abandon
      // the coroutine that is about to run.
      waiter.release();
      return awaiting;
    }

    auto await_resume() {
      if constexpr (std::is_void_v<T>) {
        if (rvalue && !task->isLaunched()) task->state_->take();
        else task->state_->get();
      } else {
        if (rvalue && !task->isLaunched()) return task->state_->take();
        return task->state_->get();
      }
    }
  };

  Handle handle_;
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this), this->state);
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this), this->state);
}

template <class F>
using TaskResultOf = std::invoke_result_t<F&>;

// Keeps a callable (and so a lambda's captures) alive in a coroutine frame while the task it
// returns runs.
template <class F>
TaskResultOf<F> invokeOwned(F function) {
  co_return co_await function();
}
}  // namespace detail

// Launches `task` on `executor` and answers its handle; dropping the handle detaches the task.
template <class T>
Task<T> launch(Executor& executor, Task<T> task) {
  task.launchOn(executor);
  return task;
}

// Launches the task returned by `function()`; the callable is kept alive until the task ends,
// so a lambda coroutine may safely use its captures.
template <class F, class = std::enable_if_t<std::is_invocable_v<F&>>>
auto launch(Executor& executor, F function) {
  return launch(executor, detail::invokeOwned(std::move(function)));
}

// Inside a task: whether the task has been asked to cancel.
bool isTaskCancelled();
// Inside a task: throws CancellationError when the task has been asked to cancel.
void checkCancellation();
// Inside a task: the executor it runs on.
Executor& currentTaskExecutor();

namespace detail {
template <class T>
struct ContinuationAwaiter;
}

// A one-shot resumption of a suspended task, safe to call from any thread, exactly once: the
// first resume() or resumeThrowing() wins and answers true, later calls answer false and do
// nothing. Copies share the one resumption. When the last copy is destroyed without having
// resumed, the task resumes with BrokenContinuationError, so it cannot wait forever.
template <class T>
class Continuation {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  bool resume(Value value = Value{}) const { return token_->core->finish(std::move(value)); }
  // Like resume(), but moves from `value` only when it wins, so a caller that lost the race
  // still holds the value.
  bool tryResume(Value& value) const { return token_->core->finish(std::move(value)); }
  bool resumeThrowing(std::exception_ptr error) const { return token_->core->finish(std::move(error)); }
  template <class E, class = std::enable_if_t<std::is_base_of_v<std::exception, E>>>
  bool resumeThrowing(E error) const {
    return resumeThrowing(std::make_exception_ptr(std::move(error)));
  }
  bool isResumed() const { return token_->core->isFinished(); }

  struct Core {
    std::mutex mutex;
    bool finished = false;
    std::variant<std::monostate, Value, std::exception_ptr> outcome;
    detail::Resumer resumer;
    std::uint64_t cancelHandler = 0;
    std::shared_ptr<detail::CancelState> cancelState;

    template <class R>
    bool finish(R&& r) {
      detail::Resumer toResume;
      {
        std::lock_guard lock(mutex);
        if (finished) return false;
        finished = true;
        if constexpr (std::is_same_v<std::decay_t<R>, std::exception_ptr>) {
          outcome.template emplace<2>(std::forward<R>(r));
        } else {
          outcome.template emplace<1>(std::forward<R>(r));
        }
        toResume = std::move(resumer);
      }
      if (toResume) toResume.resume();
      return true;
    }
    bool isFinished() {
      std::lock_guard lock(mutex);
      return finished;
    }
  };

  explicit Continuation(std::shared_ptr<Core> core) : token_(std::make_shared<Token>(std::move(core))) {}

 private:
  template <class U>
  friend struct detail::ContinuationAwaiter;

  struct Token {
    explicit Token(std::shared_ptr<Core> c) : core(std::move(c)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      if (core) core->finish(std::make_exception_ptr(BrokenContinuationError()));
    }
    std::shared_ptr<Core> core;
  };
  explicit Continuation(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  std::shared_ptr<Token> token_;
};

namespace detail {
template <class T>
struct ContinuationAwaiter {
  using Core = typename Continuation<T>::Core;
  std::function<void(Continuation<T>)> start;
  std::function<void(Continuation<T>)> onCancel;
  std::shared_ptr<Core> core = std::make_shared<Core>();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    auto context = currentTaskContextShared();
    if (!context) awaitOutsideTask();
    // Once the cancel handler is registered, a cancellation on another thread may resume the
    // coroutine and destroy this awaiter: from there on only locals are used.
    auto shared = core;
    auto starter = std::move(start);
    {
      std::lock_guard lock(shared->mutex);
      shared->resumer = Resumer(context, handle);
    }
    Continuation<T> continuation(shared);
    if (onCancel) {
      {
        std::lock_guard lock(shared->mutex);
        shared->cancelState = context->cancel;
      }
      // Holds the continuation weakly: once every copy is gone it has resumed already.
      std::weak_ptr<typename Continuation<T>::Token> weakToken = continuation.token_;
      auto cancelHandler = [weakToken, onCancel = std::move(onCancel)]() mutable {
        auto token = weakToken.lock();
        if (!token || token->core->isFinished()) return;
        onCancel(Continuation<T>(std::move(token)));
      };
      std::uint64_t id = context->cancel->addHandler(std::move(cancelHandler));
      std::lock_guard lock(shared->mutex);
      shared->cancelHandler = id;
    }
    // A starter that throws fails the wait with its error, through the one resumption (the
    // exception must not leave await_suspend: that would resume the coroutine a second time).
    // `continuation` stays alive here until then, so the starter's copy dying in the unwinding
    // cannot break the continuation first.
    try {
      starter(continuation);
    } catch (...) {
      shared->finish(std::current_exception());
    }
  }
  auto await_resume() {
    std::uint64_t handler = 0;
    std::shared_ptr<CancelState> cancelState;
    {
      std::lock_guard lock(core->mutex);
      handler = core->cancelHandler;
      cancelState = core->cancelState;
    }
    if (cancelState && handler) cancelState->removeHandler(handler);
    if (core->outcome.index() == 2) std::rethrow_exception(std::get<2>(core->outcome));
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(core->outcome));
  }
};
}  // namespace detail

// Suspends the calling task and hands `start` a Continuation that any thread may resume once.
// With `onCancel`, cancelling the task during the wait calls it (on the cancelling thread) with
// the same continuation, typically to resume it with CancellationError.
template <class T = void>
detail::ContinuationAwaiter<T> withContinuation(std::function<void(Continuation<T>)> start,
                                                std::function<void(Continuation<T>)> onCancel = {}) {
  return detail::ContinuationAwaiter<T>{std::move(start), std::move(onCancel)};
}

// Sleeps on the task's executor clock (virtual in tests). Cancellation ends the sleep at once
// with CancellationError; a task already cancelled does not sleep.
Task<void> sleepFor(Duration duration);
Task<void> sleepUntil(TimePoint deadline);

namespace detail {
template <class F, bool = std::is_invocable_v<F&, std::stop_token>>
struct RunOnResult {
  using type = std::invoke_result_t<F&>;
};
template <class F>
struct RunOnResult<F, true> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};
}  // namespace detail

// Runs blocking `function` on `queue` (a worker pool or serial queue) and resumes the calling
// task on its own executor with the result or the error. The task waits for the function to
// end, also when it is cancelled meanwhile. A function that takes a std::stop_token is asked to
// stop when the task is cancelled (at once when it already is), so a long loop that polls the
// token ends early: `runOn(pool, [](std::stop_token stop) { while (!stop.stop_requested()) ...; })`.
template <class F>
auto runOn(Executor& queue, F function) -> Task<typename detail::RunOnResult<F>::type> {
  using R = typename detail::RunOnResult<F>::type;
  constexpr bool stoppable = std::is_invocable_v<F&, std::stop_token>;
  auto shared = std::make_shared<F>(std::move(function));
  auto stop = std::make_shared<std::stop_source>();
  auto start = [&queue, shared, stop](Continuation<R> continuation) {
    queue.post([shared, stop, continuation] {
      auto call = [&]() -> decltype(auto) {
        if constexpr (stoppable) {
          return (*shared)(stop->get_token());
        } else {
          return (*shared)();
        }
      };
      try {
        if constexpr (std::is_void_v<R>) {
          call();
          continuation.resume();
        } else {
          continuation.resume(call());
        }
      } catch (...) {
        continuation.resumeThrowing(std::current_exception());
      }
    });
  };
  std::function<void(Continuation<R>)> onCancel;
  if constexpr (stoppable) {
    onCancel = [stop](Continuation<R>) { stop->request_stop(); };
  }
  if constexpr (std::is_void_v<R>) {
    co_await withContinuation<R>(start, onCancel);
  } else {
    R result = co_await withContinuation<R>(start, onCancel);
    co_return result;
  }
}

namespace detail {
struct ResumeOnAwaiter {
  Executor& target;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle);
  void await_resume() const noexcept {}
};
}  // namespace detail

// Inside a task: moves the task to `executor`. The rest of the task (and every later resumption,
// child work included) runs there, as if it had been launched on it. Always suspends, even when
// already there, so `co_await resumeOn(main)` also yields to work queued before it. A gone
// executor abandons the task.
inline detail::ResumeOnAwaiter resumeOn(Executor& executor) { return detail::ResumeOnAwaiter{executor}; }

}  // namespace murmly
