#include "insertion/SystemScheduler.h"

#include <gtest/gtest.h>

#include <future>

namespace murmly {
namespace {

TEST(SystemSchedulerTest, RunsTheJobOnItsQueueOnceTheDelayHasPassedOnTheQueueClock) {
  ManualClock clock;
  SerialQueue queue(SystemScheduler::kQueueLabel, QueuePriority::utility, clock);
  SystemScheduler scheduler(queue);

  std::promise<bool> ran;
  auto done = ran.get_future();
  scheduler.schedule(std::chrono::milliseconds(250), [&queue, &ran] { ran.set_value(queue.isCurrentThread()); });

  clock.advance(std::chrono::milliseconds(249));
  // A block posted now runs once the queue has looked at its timers at this time.
  std::promise<void> looked;
  queue.post([&looked] { looked.set_value(); });
  looked.get_future().wait();
  EXPECT_EQ(done.wait_for(Duration::zero()), std::future_status::timeout);

  clock.advance(std::chrono::milliseconds(1));
  queue.runLoop().wakeUp();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace murmly
