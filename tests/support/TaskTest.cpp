#include "support/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ManualExecutor.h"
#include "support/SerialQueue.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

Task<int> answerAfter(Duration delay, int value) {
  co_await sleepFor(delay);
  co_return value;
}

Task<int> failing() {
  co_await sleepFor(1ms);
  throw std::runtime_error("boom");
}

TEST(TaskTest, LaunchIsScheduledNotInline) {
  ManualExecutor main;
  std::vector<std::string> order;
  auto task = launch(main, [&]() -> Task<void> {
    order.push_back("task");
    co_return;
  });
  order.push_back("after launch");
  EXPECT_FALSE(task.isDone());
  main.runUntilIdle();
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(order, (std::vector<std::string>{"after launch", "task"}));
}

TEST(TaskTest, ChildWorkValuesAndErrorsReachTheAwaiter) {
  ManualExecutor main;
  auto task = launch(main, []() -> Task<std::string> {
    int a = co_await answerAfter(10ms, 20);
    int b = co_await answerAfter(5ms, 22);
    std::string caught;
    try {
      co_await failing();
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    co_return std::to_string(a + b) + " " + caught;
  });
  main.advanceBy(14ms);
  EXPECT_FALSE(task.isDone());
  main.advanceBy(2ms);
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(task.result(), "42 boom");
}

TEST(TaskTest, VirtualTimeRunsSleepersInDeadlineOrder) {
  ManualExecutor main;
  std::vector<int> woke;
  auto sleeper = [&](Duration d, int id) {
    return launch(main, [&woke, d, id]() -> Task<void> {
      co_await sleepFor(d);
      woke.push_back(id);
    });
  };
  auto a = sleeper(30ms, 3);
  auto b = sleeper(10ms, 1);
  auto c = sleeper(20ms, 2);
  auto d = sleeper(20ms, 22);  // same deadline as c: posted later, runs later
  main.advanceBy(25ms);
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 22}));
  main.advanceBy(5ms);
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 22, 3}));
}

TEST(TaskTest, CancellationWakesASleepingTaskAtOnce) {
  ManualExecutor main;
  bool sawCancellation = false;
  auto task = launch(main, [&]() -> Task<void> {
    try {
      co_await sleepFor(3600s);
    } catch (const CancellationError&) {
      sawCancellation = true;
    }
  });
  main.runUntilIdle();
  task.cancel();
  main.runUntilIdle();  // no time passes
  EXPECT_TRUE(sawCancellation);
  EXPECT_TRUE(task.isDone());
  EXPECT_FALSE(main.nextTimerDeadline().has_value()) << "the cancelled sleep's timer is invalidated";
}

TEST(TaskTest, CancellationReachesChildWorkAndChecks) {
  ManualExecutor main;
  auto child = []() -> Task<int> {
    co_await sleepFor(1s);
    co_return 1;
  };
  auto task = launch(main, [&]() -> Task<int> { co_return co_await child(); });
  main.runUntilIdle();
  task.cancel();
  main.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_THROW(task.result(), CancellationError);

  // A task cancelled before it starts fails its first check without sleeping.
  auto early = launch(main, []() -> Task<void> {
    checkCancellation();
    co_await sleepFor(1s);
  });
  early.cancel();
  main.runUntilIdle();
  ASSERT_TRUE(early.isDone());
  EXPECT_THROW(early.result(), CancellationError);
}

TEST(TaskTest, AwaitingALaunchedTaskWaitsWithoutSharingCancellation) {
  ManualExecutor main;
  auto worker = launch(main, answerAfter(10ms, 7));
  auto waiter = launch(main, [&]() -> Task<int> { co_return co_await worker; });
  main.advanceBy(10ms);
  EXPECT_EQ(waiter.result(), 7);
  EXPECT_EQ(worker.result(), 7);

  auto slow = launch(main, answerAfter(10ms, 8));
  auto cancelledWaiter = launch(main, [&]() -> Task<int> { co_return co_await slow; });
  main.runUntilIdle();
  cancelledWaiter.cancel();
  main.advanceBy(10ms);
  EXPECT_FALSE(slow.isCancelled());
  EXPECT_EQ(slow.result(), 8);
}

TEST(TaskTest, ContinuationResumedFromAnotherThreadResumesOnTheTasksExecutor) {
  ManualExecutor main;
  std::thread::id resumedOn;
  std::thread producer;
  auto task = launch(main, [&]() -> Task<int> {
    auto start = [&](Continuation<int> c) { producer = std::thread([c] { c.resume(41); }); };
    int v = co_await withContinuation<int>(start);
    resumedOn = std::this_thread::get_id();
    co_return v + 1;
  });
  ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
  producer.join();
  EXPECT_EQ(task.result(), 42);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(TaskTest, ContinuationResumesExactlyOnceAndADroppedOneBreaks) {
  ManualExecutor main;
  std::optional<Continuation<int>> kept;
  auto task = launch(main, [&]() -> Task<int> {
    auto keep = [&](Continuation<int> c) { kept = c; };
    int v = co_await withContinuation<int>(keep);
    co_return v;
  });
  main.runUntilIdle();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->resume(1));
  EXPECT_FALSE(kept->resume(2));
  EXPECT_FALSE(kept->resumeThrowing(std::runtime_error("late")));
  main.runUntilIdle();
  EXPECT_EQ(task.result(), 1);

  auto dropped = launch(main, []() -> Task<int> {
    auto drop = [](Continuation<int>) {};
    int v = co_await withContinuation<int>(drop);
    co_return v;
  });
  main.runUntilIdle();
  ASSERT_TRUE(dropped.isDone());
  EXPECT_THROW(dropped.result(), BrokenContinuationError);
}

TEST(TaskTest, ContinuationOnCancelRunsOnlyWhileWaiting) {
  ManualExecutor main;
  int cancelCalls = 0;
  std::optional<Continuation<void>> kept;
  auto task = launch(main, [&]() -> Task<void> {
    auto keep = [&](Continuation<void> c) { kept = c; };
    auto onCancel = [&](Continuation<void> c) {
      ++cancelCalls;
      c.resumeThrowing(CancellationError());
    };
    co_await withContinuation<void>(keep, onCancel);
  });
  main.runUntilIdle();
  kept->resume();
  main.runUntilIdle();
  task.cancel();
  EXPECT_EQ(cancelCalls, 0) << "the handler is removed once the wait is over";
  EXPECT_NO_THROW(task.result());
}

TEST(TaskTest, WeakTargetGoneEndsTheTask) {
  ManualExecutor main;
  struct Target {
    int calls = 0;
  };
  auto target = std::make_shared<Target>();
  auto start = [&] {
    return launch(main, [weak = std::weak_ptr<Target>(target)]() -> Task<void> {
      auto self = weak.lock();
      if (!self) co_return;
      ++self->calls;
    });
  };
  auto first = start();
  main.runUntilIdle();
  auto second = start();
  std::weak_ptr<Target> probe = target;
  const int callsBefore = target->calls;
  target.reset();
  main.runUntilIdle();
  EXPECT_EQ(callsBefore, 1);
  EXPECT_TRUE(second.isDone());
  EXPECT_TRUE(probe.expired()) << "the pending task did not keep its target alive";
}

TEST(TaskTest, RunOnWorkerResumesOnCallerWithValueOrError) {
  ManualExecutor main;
  WorkerPool pool("test.pool", {.coreThreads = 2, .maxThreads = 4});
  std::thread::id workedOn;
  auto task = launch(main, [&]() -> Task<int> {
    auto work = [&] {
      workedOn = std::this_thread::get_id();
      return 5;
    };
    int v = co_await runOn(pool, work);
    auto fail = []() -> int { throw std::runtime_error("worker failed"); };
    try {
      co_await runOn(pool, fail);
    } catch (const std::runtime_error&) {
      v += 1;
    }
    co_return v;
  });
  ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
  EXPECT_EQ(task.result(), 6);
  EXPECT_NE(workedOn, std::this_thread::get_id());
}

TEST(TaskTest, ExecutorShutdownAbandonsWaitingTasksWithoutLeaks) {
  auto main = std::make_unique<ManualExecutor>();
  ManualExecutor other;
  struct Witness {
    bool* destroyed;
    ~Witness() { *destroyed = true; }
  };
  bool destroyed = false;
  auto sleeper = launch(*main, [&]() -> Task<int> {
    Witness w{&destroyed};
    co_await sleepFor(1s);
    co_return 1;
  });
  auto waiter = launch(other, [&]() -> Task<int> { co_return co_await sleeper; });
  main->runUntilIdle();
  other.runUntilIdle();
  main.reset();
  EXPECT_TRUE(destroyed) << "the suspended frame is destroyed with its executor";
  other.runUntilIdle();
  ASSERT_TRUE(waiter.isDone());
  EXPECT_THROW(waiter.result(), TaskAbandonedError);
}

TEST(TaskTest, ManyThreadsResumingManyTasks) {
  ManualExecutor main;
  SerialQueue queue("test.serial", QueuePriority::userInitiated);
  constexpr int kTasks = 200;
  std::atomic<int> finished{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(launch(main, [&, i]() -> Task<void> {
      auto identity = [i] { return i; };
      int v = co_await runOn(queue, identity);
      if (v == i) finished.fetch_add(1);
    }));
  }
  ASSERT_TRUE(main.runUntil([&] { return finished.load() == kTasks; }));
}

}  // namespace
}  // namespace murmly
