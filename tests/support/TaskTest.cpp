/*
 * Runs coroutine tasks on executors and checks where they resume, what reaches their awaiter, and
 * what cancellation or the loss of an executor does to them. A test launches a task and then turns
 * a ManualExecutor by hand: runUntilIdle and advanceBy serve where virtual time is enough,
 * runUntil where a real thread must finish something first. Values and errors come back through
 * co_await in another task or through result() once the task is done. Later tests put real threads
 * on both sides, so that completions race with an await or with the executor's destruction.
 */
#include "support/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stop_token>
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

// The sleep comes first so that the error is thrown after a suspension and has to reach the
// awaiter through a resumption.
Task<int> failing() {
  co_await sleepFor(1ms);
  throw std::runtime_error("boom");
}

TEST(TaskTest, LaunchIsScheduledNotInline) {
  ManualExecutor main;
  std::vector<std::string> order;
  // The launched body waits in the executor until it is turned, which is why the line after the
  // launch is recorded first.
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
  // The three waits run one after another and end at 10, 15 and 16 ms, so at 14 ms the second is
  // still pending and two more milliseconds finish the task.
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
    // The delay and the id are copied because the parameters of sleeper are gone by the time the
    // task starts; woke outlives the tasks and can be a reference.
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
  // This turn brings the task into its sleep, so the cancel below meets a waiting task and not one
  // that has yet to start.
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
  // Only the outer task is cancelled, but the sleep is in the child. The error has to arise there
  // and travel out through both co_await steps to result().
  auto task = launch(main, [&]() -> Task<int> { co_return co_await child(); });
  main.runUntilIdle();
  task.cancel();
  main.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_THROW(task.result(), CancellationError);

  // A task cancelled before it starts fails its first check without sleeping.
  auto early = launch(main, []() -> Task<void> {
    // A cancelled task still starts its body; it is this check that throws, so the task is done
    // without the clock having moved.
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
  // Reading the value through the waiter does not use it up: the launched task still gives its own
  // result.
  EXPECT_EQ(worker.result(), 7);

  auto slow = launch(main, answerAfter(10ms, 8));
  auto cancelledWaiter = launch(main, [&]() -> Task<int> { co_return co_await slow; });
  // Both tasks must be waiting before the cancel, the waiter on slow and slow in its sleep, or
  // nothing would show that the cancel stops at the waiter.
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
    // The continuation is copied into the thread, so it stays usable after the starter has
    // returned and the task is suspended.
    auto start = [&](Continuation<int> c) { producer = std::thread([c] { c.resume(41); }); };
    int v = co_await withContinuation<int>(start);
    resumedOn = std::this_thread::get_id();
    co_return v + 1;
  });
  // The resumption comes from a real thread at an unknown moment, so a single runUntilIdle could
  // return before it was posted.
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
  // The first resume wins and returns true. Later calls, with a value or an error, return false
  // and change nothing, so the task ends with 1.
  EXPECT_TRUE(kept->resume(1));
  EXPECT_FALSE(kept->resume(2));
  EXPECT_FALSE(kept->resumeThrowing(std::runtime_error("late")));
  main.runUntilIdle();
  EXPECT_EQ(task.result(), 1);

  auto dropped = launch(main, []() -> Task<int> {
    // The starter keeps no copy, so the last continuation dies when it returns. The wait then ends
    // with an error instead of hanging forever.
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
    // A cancel handler does not end the wait by itself: it gets the continuation and has to resume
    // it, here with CancellationError.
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
    // Holding only a weak pointer matters between launch and start. A shared pointer captured here
    // would keep the target alive for as long as the task was queued.
    return launch(main, [weak = std::weak_ptr<Target>(target)]() -> Task<void> {
      auto self = weak.lock();
      if (!self) co_return;
      ++self->calls;
    });
  };
  auto first = start();
  main.runUntilIdle();
  // Launched but not yet run, so the target disappears while this task is pending; its lock() then
  // gives null and it returns early.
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
    // The function runs on a pool thread while the task is suspended, and the 5 comes back to the
    // main executor. The second call throws there, the error is caught here, and the 1 added in
    // the catch makes 6.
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
  // The witness lives in the coroutine frame, so its destructor tells when the frame is destroyed,
  // even though the body never gets past the sleep.
  auto sleeper = launch(*main, [&]() -> Task<int> {
    Witness w{&destroyed};
    co_await sleepFor(1s);
    co_return 1;
  });
  auto waiter = launch(other, [&]() -> Task<int> { co_return co_await sleeper; });
  // Both executors are turned first, so that the sleeper is suspended in its sleep and the waiter
  // is waiting for it when the first executor goes.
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
      // Each task sends its own index through the queue and counts only if the same number
      // returns, so results swapped between tasks would leave the total short of 200.
      auto identity = [i] { return i; };
      int v = co_await runOn(queue, identity);
      if (v == i) finished.fetch_add(1);
    }));
  }
  ASSERT_TRUE(main.runUntil([&] { return finished.load() == kTasks; }));
}

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

TEST(TaskRunOnTest, AStoppableFunctionIsAskedToStopWhenItsTaskIsCancelled) {
  ManualExecutor main;
  WorkerPool pool("test.stoppable", {.coreThreads = 1, .maxThreads = 2});
  std::atomic<bool> looping{false};
  std::atomic<int> rounds{0};
  auto task = launch(main, [&]() -> Task<int> {
    // The function takes a stop token, through which the task's cancellation reaches it. The task
    // does not drop the running call: it waits for the return value, and so ends with -1 and not
    // with CancellationError.
    auto loop = [&](std::stop_token stop) {
      looping = true;
      while (!stop.stop_requested()) {
        ++rounds;
        std::this_thread::yield();
      }
      return -1;  // the function still answers; the task waited for it
    };
    co_return co_await runOn(pool, loop);
  });
  // Waiting for the flag makes sure the cancel lands while the function is looping on its worker.
  ASSERT_TRUE(main.runUntil([&] { return looping.load(); }));
  task.cancel();
  ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
  EXPECT_EQ(task.result(), -1);

  // Cancelled before it starts: the token is stopped from the first look.
  auto early = launch(main, [&]() -> Task<bool> {
    // Even for a task cancelled before its start the function is called, and it can decide for
    // itself what to do with a token that is already stopped.
    auto look = [](std::stop_token stop) { return stop.stop_requested(); };
    co_return co_await runOn(pool, look);
  });
  early.cancel();
  ASSERT_TRUE(main.runUntil([&] { return early.isDone(); }));
  EXPECT_TRUE(early.result());
}

TEST(TaskResumeOnTest, TheRestOfATaskRunsOnTheExecutorItHoppedTo) {
  ManualExecutor main;
  SerialQueue queue("test.hop", QueuePriority::utility);
  // Written from two threads without a lock, which holds because the task runs on one executor at
  // a time and each hop hands it over before the next push.
  std::vector<std::string> where;
  auto task = launch(main, [&]() -> Task<int> {
    where.push_back(main.isCurrent() && !queue.isCurrent() ? "main" : "?");
    co_await resumeOn(queue);
    where.push_back(queue.isCurrent() ? "queue" : "?");
    co_await sleepFor(1ms);  // resumes where the task now lives, on the queue's clock
    where.push_back(queue.isCurrent() ? "queue" : "?");
    EXPECT_EQ(&currentTaskExecutor(), &queue);
    co_await resumeOn(main);
    where.push_back(currentExecutor() == &main ? "main" : "?");
    co_return 7;
  });
  ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
  EXPECT_EQ(task.result(), 7);
  EXPECT_EQ(where, (std::vector<std::string>{"main", "queue", "queue", "main"}));
}

// Fault: the awaited task finishing on another thread between await_ready and addWaiter made
// the awaiter abandon (destroy) the awaiting coroutine and then resume it.
TEST(TaskRaceTest, AwaitingATaskThatFinishesMeanwhileOnAnotherThread) {
  SerialQueue queue("test.awaiter", QueuePriority::userInitiated);
  WorkerPool pool("test.awaited", {.coreThreads = 2, .maxThreads = 4});
  constexpr int kRounds = 3000;
  std::atomic<int> sum{0};
  auto outer = launch(queue, [&]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      // Both flags live in the outer coroutine's frame and the inner task refers to them. Awaiting
      // that task before the round ends keeps them alive for as long as it uses them.
      std::atomic<bool> started{false};
      std::atomic<bool> go{false};
      auto finishSoon = [&started, &go, i]() -> Task<int> {
        started.store(true, std::memory_order_release);
        // Waiting threads yield: with the processors oversubscribed a bare spin can hold the
        // processor the other side needs for a whole time slice per round.
        while (!go.load(std::memory_order_acquire)) {
          std::this_thread::yield();
        }
        co_return i;
      };
      Task<int> awaited = launch(pool, finishSoon);
      while (!started.load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      go.store(true, std::memory_order_release);  // it ends now, on the pool, as we await it
      // A delay that sweeps across the pool's completion from round to round, so that some
      // rounds await just as it completes.
      std::atomic<int> spin{(i * 37) % 600};
      // 37 and 600 share no factor, so the starting count takes each value from 0 to 599 once in
      // 600 rounds, and five times over the 3000.
      while (spin.fetch_sub(1, std::memory_order_relaxed) > 0) {
      }
      sum += co_await awaited;
    }
  });
  std::promise<void> done;
  // Awaits the outer task and signals even when that ended with an error, so a failure shows at
  // once in result() and not as a 60 s timeout.
  auto watcher = launch(queue, [&]() -> Task<void> {
    try {
      co_await outer;
    } catch (...) {
    }
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_NO_THROW(outer.result());
  // The sum of 0 to 2999 is 4498500, so a round lost, repeated or given a wrong value would
  // normally show.
  EXPECT_EQ(sum.load(), kRounds * (kRounds - 1) / 2);
}

// Fault: work finishing after its executor was destroyed posted to the freed executor. Now the
// late resumption is dropped and the task abandoned cleanly.
TEST(TaskLifetimeTest, ALateCompletionAfterTheExecutorIsGoneAbandonsTheTask) {
  WorkerPool pool("test.late", {.coreThreads = 1, .maxThreads = 2});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  std::promise<void> destroyed;
  struct Witness {
    std::promise<void>* destroyed;
    ~Witness() { destroyed->set_value(); }
  };
  std::atomic<bool> continued{false};
  // Declared outside the inner scope so that the handle outlives the executor and can still be
  // awaited afterwards.
  Task<int> task;
  {
    auto main = std::make_unique<ManualExecutor>();
    task = launch(*main, [&]() -> Task<int> {
      Witness witness{&destroyed};
      auto blocking = [&] {
        started.set_value();
        released.wait();
        return 1;
      };
      int v = co_await runOn(pool, blocking);
      continued = true;
      co_return v;
    });
    main->runUntilIdle();
    // Only once the work is known to be running may the executor go; otherwise the test could
    // destroy it before the worker had picked up the job.
    started.get_future().wait();
  }  // the executor goes while the work still runs
  auto frameGone = destroyed.get_future();
  // The worker is still inside the blocking function, so the frame has to outlive the executor for
  // now. Its witness has not fired, and the zero wait times out.
  EXPECT_EQ(frameGone.wait_for(0s), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(frameGone.wait_for(10s), std::future_status::ready) << "the abandoned frame is destroyed, not leaked";
  ManualExecutor other;
  auto waiter = launch(other, [&]() -> Task<bool> {
    try {
      co_await task;
    } catch (const TaskAbandonedError&) {
      co_return true;
    }
    co_return false;
  });
  // The witness fires on another thread, possibly a moment before the task counts as done, so the
  // waiter is given time instead of a single turn.
  ASSERT_TRUE(other.runUntil([&] { return waiter.isDone(); }));
  EXPECT_TRUE(waiter.result()) << "a task awaiting it learns it was abandoned";
  EXPECT_FALSE(continued);
}

TEST(TaskLifetimeTest, LateCompletionsRacingTheExecutorsDestruction) {
  WorkerPool pool("test.late.race", {.coreThreads = 2, .maxThreads = 4});
  for (int round = 0; round < 200; ++round) {
    auto queue = std::make_unique<SerialQueue>("test.late.q", QueuePriority::utility);
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 4; ++i) {
      // The result is not checked, since a task may finish with its value or be abandoned,
      // depending on which side wins. What has to hold is that it ends.
      tasks.push_back(launch(*queue, [&pool, i]() -> Task<int> {
        auto work = [i] { return i; };
        co_return co_await runOn(pool, work);
      }));
    }
    queue.reset();  // completions land before, during or after the queue's destruction
    // Each task ends once its late completion has been dropped; on a loaded machine the pool may
    // take a while to get to it, so the bound is far above what it ever needs.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (auto& t : tasks) {
      while (!t.isDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
      EXPECT_TRUE(t.isDone());
    }
  }
}

// Fault: a starter that threw resumed the task at once and again with BrokenContinuationError,
// cutting its next wait short.
TEST(TaskContinuationTest, AThrowingStarterFailsTheWaitOnceWithItsError) {
  ManualExecutor main;
  std::string caught;
  bool sleptFully = false;
  auto task = launch(main, [&]() -> Task<void> {
    auto throwing = [](Continuation<int>) { throw std::runtime_error("could not start"); };
    try {
      co_await withContinuation<int>(throwing);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    co_await sleepFor(10s);
    sleptFully = true;
  });
  // Runs the failed wait and brings the task into its 10 s sleep. A second resumption left over
  // from the starter would end that sleep early, which the check at 5 s would notice.
  main.runUntilIdle();
  EXPECT_EQ(caught, "could not start");
  main.advanceBy(5s);
  EXPECT_FALSE(sleptFully) << "no second resumption cut the sleep short";
  main.advanceBy(5s);
  EXPECT_TRUE(sleptFully);

  // A starter that resumed and then threw: the resumption stands.
  auto resumedFirst = launch(main, []() -> Task<int> {
    auto both = [](Continuation<int> c) {
      // The wait is settled with 3 here, so the exception that follows finds nothing left to fail,
      // and the task returns 3.
      c.resume(3);
      throw std::runtime_error("late failure");
    };
    co_return co_await withContinuation<int>(both);
  });
  main.runUntilIdle();
  EXPECT_EQ(resumedFirst.result(), 3);
}

}  // namespace
}  // namespace murmly
