/*
 * Drives a repeating timer on a ManualExecutor, whose clock moves only when a test advances it, so
 * tick times can be compared exactly. One test follows the schedule through a busy spell. The
 * others end the ticks from inside the callback, by a call from outside, or by destroying the
 * executor.
 */
#include "support/RepeatingTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "support/ManualExecutor.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

TEST(RepeatingTimerTest, TicksOnScheduleSkipsMissedFiresAndStopsWithItsHandle) {
  ManualExecutor main;
  const TimePoint t0 = main.now();
  std::vector<Duration> ticks;
  auto timer = std::make_unique<RepeatingTimer>(main, 1s, [&] { ticks.push_back(main.now() - t0); });
  main.advanceBy(3s);
  EXPECT_EQ(ticks, (std::vector<Duration>{1s, 2s, 3s}));
  // Busy for 2.5 s: one late tick, then back on the 1 s grid (6 s), none for 4 s and 5 s.
  main.manualClock().advance(2500ms);
  main.runUntilIdle();
  main.advanceBy(500ms);
  EXPECT_EQ(ticks, (std::vector<Duration>{1s, 2s, 3s, 5500ms, 6s}));
  timer.reset();
  main.advanceBy(5s);
  EXPECT_EQ(ticks.size(), 5u);
  EXPECT_FALSE(main.nextTimerDeadline().has_value());
}

TEST(RepeatingTimerTest, ATickMayStopOrDestroyItsOwnTimer) {
  ManualExecutor main;
  int ticks = 0;
  std::optional<RepeatingTimer> timer;
  // The last argument puts the first tick at 1 ms and the interval puts the second at 11 ms, where
  // the callback destroys the very timer that is calling it.
  timer.emplace(main, 10ms, [&] {
    if (++ticks == 2) timer.reset();
  }, main.now() + 1ms);
  main.advanceBy(1s);
  EXPECT_EQ(ticks, 2);

  int stops = 0;
  RepeatingTimer stopping(main, 10ms, [&] { ++stops; });
  main.advanceBy(10ms);
  stopping.stop();
  EXPECT_FALSE(stopping.isRunning());
  main.advanceBy(1s);
  EXPECT_EQ(stops, 1);
}

TEST(RepeatingTimerTest, AnExecutorGoneFirstEndsTheTicks) {
  auto main = std::make_unique<ManualExecutor>();
  int ticks = 0;
  RepeatingTimer timer(*main, 10ms, [&] { ++ticks; });
  main->advanceBy(20ms);
  // The timer outlives its executor here, the reverse of the order in which these locals would
  // normally be destroyed.
  main.reset();
  EXPECT_EQ(ticks, 2);
  timer.stop();  // harmless after the executor
}

}  // namespace
}  // namespace murmly
