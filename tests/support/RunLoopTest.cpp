#include "support/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ManualExecutor.h"
#include "support/SerialQueue.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

TEST(RunLoopTest, BlocksRunFifoAndTimersByDeadline) {
  ManualExecutor loop;
  std::vector<std::string> order;
  const auto t0 = loop.now();
  loop.postAt(t0 + 20ms, [&] { order.push_back("t20"); });
  loop.postAt(t0 + 10ms, [&] { order.push_back("t10"); });
  loop.post([&] { order.push_back("b1"); });
  loop.post([&] {
    order.push_back("b2");
    loop.post([&] { order.push_back("b3"); });
  });
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2", "b3"}));
  loop.advanceBy(15ms);
  EXPECT_EQ(order.back(), "t10");
  EXPECT_EQ(loop.now(), t0 + 15ms);
  loop.advanceBy(5ms);
  EXPECT_EQ(order.back(), "t20");
}

TEST(RunLoopTest, InvalidatedTimersNeverFire) {
  ManualExecutor loop;
  int fired = 0;
  auto handle = loop.postAfter(5ms, [&] { ++fired; });
  EXPECT_TRUE(handle.isValid());
  handle.invalidate();
  loop.advanceBy(10ms);
  EXPECT_EQ(fired, 0);
  auto oneShot = loop.postAfter(1ms, [&] { ++fired; });
  loop.advanceBy(1ms);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(oneShot.isValid()) << "a fired one-shot timer is spent";
}

TEST(RunLoopTest, RepeatingTimerKeepsItsCadenceAndSkipsMissedFires) {
  ManualExecutor loop;
  std::vector<Duration> fires;
  const auto t0 = loop.now();
  auto timer = loop.addRepeatingTimer(t0 + 1s, 1s, [&] { fires.push_back(loop.now() - t0); });
  loop.advanceBy(3s);
  EXPECT_EQ(fires, (std::vector<Duration>{1s, 2s, 3s}));
  // The loop was busy for 2.5 s: the fires at 4 s and 5 s are skipped, the next comes at 6 s.
  loop.manualClock().advance(2500ms);
  loop.runUntilIdle();
  EXPECT_EQ(fires.size(), 4u) << "one catch-up fire, not two";
  loop.advanceBy(500ms);
  EXPECT_EQ(fires.back(), 6s);
  timer.invalidate();
  loop.advanceBy(5s);
  EXPECT_EQ(fires.size(), 5u);
}

TEST(RunLoopTest, RunOnItsOwnThreadUntilStopped) {
  RunLoop loop("test.loop", SteadyClock::shared());
  std::promise<std::thread::id> ranOn;
  std::thread thread([&] { loop.run(); });
  loop.post([&] { ranOn.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(ranOn.get_future().get(), thread.get_id());
  std::promise<void> timerFired;
  loop.postAfter(1ms, [&] { timerFired.set_value(); });
  timerFired.get_future().get();
  loop.stop();
  thread.join();
}

TEST(SerialQueueTest, RunsJobsInOrderOnOneNamedThread) {
  std::vector<int> order;
  std::set<std::thread::id> threads;
  {
    SerialQueue queue("com.murmly.test.serial", QueuePriority::utility);
    for (int i = 0; i < 100; ++i) {
      queue.post([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "mly.test.serial");
      });
    }
  }  // destruction runs what was posted
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(WorkerPoolTest, BlockedWorkDoesNotStarveLaterWork) {
  WorkerPool pool("test.pool", {.coreThreads = 1, .maxThreads = 8});
  std::promise<void> release;
  auto released = release.get_future().share();
  // Abandoned work that keeps running: occupies the only core thread.
  pool.post([released] { released.wait(); });
  std::promise<void> later;
  pool.post([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(pool.threadCount(), 2u);
  release.set_value();
}

TEST(WorkerPoolTest, DelayedJobsRunOnTheWorkers) {
  WorkerPool pool("test.pool", {.coreThreads = 2});
  std::promise<bool> ranOnPool;
  pool.postAfter(1ms, [&] { ranOnPool.set_value(pool.isCurrent()); });
  EXPECT_TRUE(ranOnPool.get_future().get());
}

}  // namespace
}  // namespace murmly
