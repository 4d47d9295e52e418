/*
 * Checks how warm-up times are recorded, summed up and judged. Timelines built by hand give exact
 * totals and summaries, while the profiler tests check which entries exist and in what order,
 * since real durations vary. A profiler appends one entry for each step to its timeline and sets
 * the end time only in finish. The remaining tests cover the percentile calculation and the
 * warning that compares a hold time with the measured p95.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "audio/WarmupProfiler.h"
#include "audio/WarmupStatistics.h"
#include "audio/WarmupTimeline.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"

namespace murmly {
namespace {

TEST(WarmupTimelineTest, SummaryShowsStepsOtherAndTotalInMilliseconds) {
  WarmupTimeline timeline;
  // The steps take 2'530'000 ns of the 4'000'000 ns span, so 1'470'000 ns remain and are shown as
  // other=1.47.
  timeline.entries = {{WarmupStep::permissionCheck, 30'000}, {WarmupStep::engineAllocation, 2'500'000}};
  timeline.startedAt = 0;
  timeline.finishedAt = 4'000'000;
  EXPECT_EQ(timeline.summary(), "permissionCheck=0.03 engineAllocation=2.50 other=1.47 total=4.00");
}

TEST(WarmupTimelineTest, DerivedTimesOfUnfinishedAndOverfullTimelines) {
  struct Case {
    const char* name;
    WarmupTimeline timeline;
    std::uint64_t total;
    std::uint64_t unattributed;
    std::string summary;
  };
  // Without an end time the total is the sum of the steps, and the start value of 10 plays no
  // part. With one it is the end minus the start, here 1'000'100 - 100, even if the steps sum to
  // more. The unattributed time then stops at 0, where an unsigned subtraction would wrap to a
  // huge number. With no entries the summary keeps the space that stands before "other".
  const Case cases[] = {
      {"unfinished: total is the sum, nothing unattributed",
       {{{WarmupStep::startHop, 1'000'000}, {WarmupStep::startHop, 500'000}}, 10, std::nullopt},
       1'500'000, 0, "startHop=1.00 startHop=0.50 other=0.00 total=1.50"},
      {"steps add up to more than the span", {{{WarmupStep::engineStart, 5'000'000}}, 100, 1'000'100}, 1'000'000, 0,
       "engineStart=5.00 other=0.00 total=1.00"},
      {"no entries", {{}, 0, 2'000'000}, 2'000'000, 2'000'000, " other=2.00 total=2.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.timeline.totalNanoseconds(), c.total);
    EXPECT_EQ(c.timeline.unattributedNanoseconds(), c.unattributed);
    EXPECT_EQ(c.timeline.summary(), c.summary);
  }
}

TEST(WarmupStepTest, NamesRoundTripExactlyAndCaseSensitively) {
  // toString and warmupStepNamed must stay inverses for each listed step, so a renamed step has to
  // change in both.
  for (WarmupStep step : kAllWarmupSteps) EXPECT_EQ(warmupStepNamed(toString(step)), step);
  EXPECT_EQ(warmupStepNamed("EngineStart"), std::nullopt);
  EXPECT_EQ(warmupStepNamed("enginestart"), std::nullopt);
  EXPECT_EQ(warmupStepNamed(""), std::nullopt);
}

TEST(WarmupProfilerTest, AFailingStepIsRecordedAndItsFailurePassesUnchanged) {
  ScopedLogCapture capture;
  WarmupProfiler profiler;
  EXPECT_EQ(profiler.measure(WarmupStep::engineAllocation, [] { return 7; }), 7);
  // The step's entry must be added even though its body throws, and the exception must arrive with
  // its own type. The explicit int return type is needed because a lambda that only throws would
  // deduce void.
  EXPECT_THROW(profiler.measure(WarmupStep::tapInstall, []() -> int { throw std::runtime_error("no tap"); }),
               std::runtime_error);
  profiler.record(WarmupStep::startHop, monotonicNanoseconds());
  const auto& entries = profiler.timeline().entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].step, WarmupStep::engineAllocation);
  EXPECT_EQ(entries[1].step, WarmupStep::tapInstall);
  EXPECT_EQ(entries[2].step, WarmupStep::startHop);
  EXPECT_FALSE(profiler.timeline().finishedAt);
  profiler.finish();
  EXPECT_GE(*profiler.timeline().finishedAt, profiler.timeline().startedAt);
  // Each measured step is one signpost interval named "warmup", the recorded hop none.
  int begins = 0;
  int ends = 0;
  for (const auto& message : capture.messages("warmup")) {
    // rfind with position 0 can match only at the start of the message, so this is a prefix test;
    // its bool result adds 0 or 1.
    begins += message.rfind("signpost begin warmup", 0) == 0;
    ends += message.rfind("signpost end warmup", 0) == 0;
  }
  EXPECT_EQ(begins, 2);
  EXPECT_EQ(ends, 2);
  EXPECT_TRUE(capture.containsFragment(LogLevel::debug, "tapInstall"));
}

TEST(WarmupProfilerTest, TheAsynchronousFormRecordsAFailedAwait) {
  ManualExecutor executor;
  // Shared so that the coroutine and the checks after it use the same profiler, and it lives as
  // long as either needs it.
  auto profiler = std::make_shared<WarmupProfiler>();
  auto failing = []() -> Task<void> {
    co_await sleepFor(milliseconds(5));
    throw std::runtime_error("denied");
  };
  // The result tells the two outcomes apart: 1 means that the failure came through measureAsync, 0
  // that it was swallowed.
  auto run = [profiler, failing]() -> Task<int> {
    try {
      co_await profiler->measureAsync(WarmupStep::permissionCheck, failing());
    } catch (const std::runtime_error&) {
      co_return 1;
    }
    co_return 0;
  };
  auto task = launch(executor, run);
  // Ten virtual milliseconds take the task past its 5 ms sleep and on to the throw.
  executor.advanceBy(milliseconds(10));
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(task.result(), 1);
  ASSERT_EQ(profiler->timeline().entries.size(), 1u);
  EXPECT_EQ(profiler->timeline().entries[0].step, WarmupStep::permissionCheck);
}

TEST(WarmupStatisticsTest, NearestRankPercentiles) {
  struct Case {
    const char* name;
    std::vector<double> values;
    WarmupStatistics expected;
  };
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  std::vector<double> nineteen;
  for (int i = 1; i <= 19; ++i) nineteen.push_back(i);
  // The rank is the share times the count, rounded up, in sorted order. For four values the median
  // is rank 2 and p95 is rank 4 (3.8 rounded up). For twenty, p95 is rank 19, but for nineteen
  // 18.05 also rounds up to 19, which is the largest value. The expected numbers are count,
  // minimum, median, p95 and maximum.
  const Case cases[] = {
      {"single value", {5.0}, {1, 5, 5, 5, 5}},
      {"even count takes the lower middle", {4, 1, 3, 2}, {4, 1, 2, 4, 4}},
      {"one to twenty, unsorted", twenty, {20, 1, 10, 19, 20}},
      {"nineteen values: p95 is the largest", nineteen, {19, 1, 10, 19, 19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WarmupStatistics::compute(c.values), c.expected);
  }
  EXPECT_EQ(WarmupStatistics::compute({}), std::nullopt);
}

TEST(HoldMinimumWarningTest, WarnsOnlyWhenTheHoldIsShorterThanTheWarmUp) {
  // Equal times are not shorter, so they give no warning. NaN compares false with everything and
  // gives none either.
  EXPECT_EQ(holdMinimumWarning(0.512, 0.512), std::nullopt);
  EXPECT_EQ(holdMinimumWarning(std::nan(""), 0.512), std::nullopt);
  // The arguments are in seconds and the message is in milliseconds; the suggested 612 ms lies 100
  // ms above the p95 of 512 ms.
  EXPECT_EQ(holdMinimumWarning(0.25, 0.512),
            "holdMinimum (250 ms) is shorter than the measured warm-up p95 (512 ms): every hold shorter than the "
            "warm-up captures nothing. PRI-21 §5.1's stopgap would be 612 ms; the real fix is a warm engine "
            "(§10.4/§10.5).");
}

}  // namespace
}  // namespace murmly
