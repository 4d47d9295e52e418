/*
 * Exercises a coroutine lock in two settings: on one hand-pumped executor, where the order of
 * wake-ups can be checked exactly, and across two serial queues and a worker pool, where real
 * threads compete. The first test parks a holder on a continuation so that waiters queue up behind
 * it. The second suspends each holder in the middle of a read-modify-write, so a lock that let two
 * in would show as an overlap or a lost increment.
 */
#include "speech/AsyncMutex.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/ManualExecutor.h"
#include "support/SerialQueue.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace {

TEST(AsyncMutexTest, WaitersGetTheLockInCallOrder) {
  ManualExecutor main;
  AsyncMutex mutex;
  std::vector<int> order;
  std::optional<Continuation<void>> release;
  auto hold = [&]() -> Task<void> {
    auto lock = co_await mutex.lock();
    auto park = [&](Continuation<void> c) { release = std::move(c); };
    // The holder suspends here with `lock` still in scope, so the mutex stays taken until
    // `release` is resumed.
    co_await withContinuation<void>(park);
  };
  auto holder = launch(main, hold);
  main.runUntilIdle();
  ASSERT_TRUE(release.has_value());
  std::vector<Task<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    // `i` is copied because each waiter pushes its number only after the loop has ended.
    auto body = [&mutex, &order, i]() -> Task<void> {
      auto lock = co_await mutex.lock();
      order.push_back(i);
    };
    waiters.push_back(launch(main, body));
  }
  main.runUntilIdle();
  EXPECT_TRUE(order.empty());
  release->resume();
  main.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(mutex.isLocked());
}

// Holders on several threads, each awaiting work on the pool while it holds the lock: never two
// holders at once, and every one gets its turn.
TEST(AsyncMutexTest, ExcludesHoldersOnDifferentThreads) {
  WorkerPool pool("mutex-test");
  SerialQueue a("mutex-a", QueuePriority::utility);
  SerialQueue b("mutex-b", QueuePriority::utility);
  AsyncMutex mutex;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  int counter = 0;  // guarded by `mutex` only
  std::atomic<int> finished{0};
  constexpr int kTasks = 60;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    auto body = [&]() -> Task<void> {
      auto lock = co_await mutex.lock();
      if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
      // The read and the write of `counter` lie on either side of a suspension. A second holder in
      // between would read the same value, and one increment would vanish.
      const int seen = counter;
      auto work = [] { return 1; };
      const int step = co_await runOn(pool, work);
      counter = seen + step;
      holders.fetch_sub(1);
      finished.fetch_add(1);
    };
    tasks.push_back(launch(i % 2 ? static_cast<Executor&>(a) : static_cast<Executor&>(b), body));
  }
  // The deadline turns a waiter that is never woken into a failed assertion instead of an endless
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (finished.load() < kTasks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(finished.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kTasks);
}

}  // namespace
}  // namespace murmly
