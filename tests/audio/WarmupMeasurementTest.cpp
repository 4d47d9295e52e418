/*
 * Checks the warm-up measurement from its command-line option to its printed report. The option
 * parser, the report text, the row layout and the environment line are called directly as
 * functions. The full run goes through MeasurementRig, which drives the measurement on two manual
 * executors against a fake audio system. A test that needs a failing start or a missing permission
 * sets it on the rig's system before calling run, because the whole measurement happens inside
 * that one call.
 */
#include <gtest/gtest.h>

#include "audio/FakeAudioSystem.h"
#include "audio/WarmupMeasurement.h"
#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"

namespace murmly {
namespace {

TEST(WarmupMeasurementIterationsTest, ReadsBothFormsOfTheOption) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<long> expected;
  };
  // The bare form looks at the following argument and falls back to 20 when that is missing, zero,
  // negative, badly formed or too large. The equals form has no such fallback: "=0" leaves the
  // measurement off, and an empty value does not stop a later "=4" from counting.
  const Case cases[] = {
      {"absent", {"murmly"}, std::nullopt},
      {"bare, last", {"murmly", "--measure-warmup"}, 20},
      {"bare with 5", {"murmly", "--measure-warmup", "5"}, 5},
      {"bare with +7", {"murmly", "--measure-warmup", "+7"}, 7},
      {"bare with 0", {"murmly", "--measure-warmup", "0"}, 20},
      {"bare with -3", {"murmly", "--measure-warmup", "-3"}, 20},
      {"bare with abc", {"murmly", "--measure-warmup", "abc"}, 20},
      {"bare with a spaced number", {"murmly", "--measure-warmup", " 5"}, 20},
      {"bare with a number beyond 64 bits", {"murmly", "--measure-warmup", "99999999999999999999"}, 20},
      {"equals 12", {"murmly", "--measure-warmup=12"}, 12},
      {"equals 0 alone: off", {"murmly", "--measure-warmup=0"}, std::nullopt},
      {"empty equals, then equals 4", {"murmly", "--measure-warmup=", "--measure-warmup=4"}, 4},
      {"a longer option is neither form", {"murmly", "--measure-warmupx"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(warmupMeasurementIterations(c.arguments), c.expected);
  }
}

// `total` is the span in nanoseconds, not the end time: a total of 4'000'000 gives a timeline from
// 1'000 to 4'001'000.
WarmupTimeline timeline(std::vector<WarmupTimeline::Entry> entries, std::uint64_t total) {
  return {std::move(entries), 1'000, 1'000 + total};
}

TEST(WarmupMeasurementReportTest, OneStartLeavesTheSubsequentSectionEmpty) {
  // The entries add up to 3'030'000 ns, which leaves 970'000 of the 4'000'000 as other=0.97. The
  // repeated startHop appears twice in the line for the start, but the table has it with n=1 and
  // 0.10, the first of the two.
  const auto first = timeline({{WarmupStep::permissionCheck, 30'000},
                               {WarmupStep::startHop, 100'000},
                               {WarmupStep::startHop, 900'000},
                               {WarmupStep::engineStart, 2'000'000}},
                              4'000'000);
  EXPECT_EQ(warmupMeasurementReport({first}, "build=Debug input=Mic debugger=detached"),
            "Warm-up measurement — build=Debug input=Mic debugger=detached\n"
            "--- first start after launch (n=1) ---\n"
            "permissionCheck=0.03 startHop=0.10 startHop=0.90 engineStart=2.00 other=0.97 total=4.00\n"
            "--- subsequent starts ---\n"
            "no warm-ups recorded\n"
            "--- all starts ---\n"
            "step             n      min      med      p95      max\n"
            "permissionCheck    1     0.03     0.03     0.03     0.03\n"
            "startHop           1     0.10     0.10     0.10     0.10\n"
            "engineStart        1     2.00     2.00     2.00     2.00\n"
            "unattributed       1     0.97     0.97     0.97     0.97\n"
            "TOTAL              1     4.00     4.00     4.00     4.00");
  EXPECT_EQ(warmupMeasurementReport({}, "x"), "Warm-up measurement produced no timelines");
}

TEST(WarmupMeasurementReportTest, RowsPadAndNeverCut) {
  EXPECT_EQ(warmupStatisticsRow("engineAllocation", {1, 0.5, 0.5, 0.5, 0.5}),
            "engineAllocation   1     0.50     0.50     0.50     0.50");
  // The label is limited to 16 characters, while numbers wider than their column push the row to
  // the right and keep their digits: 123456.789 is rounded to 123456.79 and takes one place more
  // than the column has.
  EXPECT_EQ(warmupStatisticsRow("a label longer than sixteen", {1234, 123456.789, 2, 3, 4}),
            "a label longer t 1234 123456.79     2.00     3.00     4.00");
}

TEST(WarmupMeasurementEnvironmentTest, NamesTheRealBuildTheInputAndTheDebugger) {
  testing::FakeAudioSystem system;
  const std::string text = warmupMeasurementEnvironment(system);
  EXPECT_EQ(text, std::string("build=") + MURMLY_TEST_BUILD_TYPE + " input=Fake Microphone debugger=" +
                      (isDebuggerAttached() ? "attached" : "detached"));
  // Without a default input the line still has its input field, so its layout stays the same.
  system.defaultInputName_.reset();
  EXPECT_NE(warmupMeasurementEnvironment(system).find(" input=unknown input "), std::string::npos);
}

// Owns everything the measurement works on. Each test builds a new one, so the counts of starts,
// engines and permission requests begin afresh.
struct MeasurementRig {
  ManualExecutor main{"main"};
  ManualExecutor queue{"com.murmly.audio.engine"};
  testing::FakeAudioSystem system;
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};

  // Runs the measurement, moving virtual time on while it waits; answers the report and what
  // it printed.
  std::pair<std::string, std::string> run(long iterations) {
    ::testing::internal::CaptureStdout();
    auto task = launch(main, runWarmupMeasurement(iterations, {system, main, defaults, &queue}));
    // The bound gives the task at most 500 seconds of virtual time (10'000 steps of 50 ms), so a
    // measurement that never ends shows as a failed expectation below and not as an endless loop.
    for (int step = 0; step < 10'000 && !task.isDone(); ++step) {
      // Work on one executor can post to the other, so both are drained until a pass finds nothing
      // on either. Adding the two results makes both run in each pass; a short-circuiting "or"
      // would skip the second whenever the first had work.
      while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
      }
      main.advanceBy(milliseconds(50));
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(task.isDone());
    return {task.result(), printed};
  }
};

TEST(RunWarmupMeasurementTest, StartsStopsAndReportsEveryStart) {
  ScopedLogCapture log;
  MeasurementRig rig;
  const auto [report, printed] = rig.run(3);
  EXPECT_EQ(printed, report + "\n");
  EXPECT_EQ(rig.system.counts().starts, 3);
  // The three starts reuse one engine, so only the first can include the cost of making it.
  EXPECT_EQ(rig.system.counts().enginesMade, 1);
  // A table header right after the section title shows that the section has data; with a single
  // start, "no warm-ups recorded" would stand there.
  EXPECT_NE(report.find("--- subsequent starts ---\nstep "), std::string::npos) << report;
  EXPECT_NE(report.find("\nTOTAL              3 "), std::string::npos) << report;
  EXPECT_NE(report.find("\nstartHop           3 "), std::string::npos) << report;  // counted once per timeline
  EXPECT_TRUE(log.containsFragment(LogLevel::info, "Warm-up measurement: 3 iterations, build="));
  EXPECT_TRUE(log.contains(LogLevel::info, "--- all starts ---"));
}

TEST(RunWarmupMeasurementTest, FailedStartsAreLoggedAndSkipped) {
  ScopedLogCapture log;
  MeasurementRig rig;
  rig.system.startFailure = "device busy";
  const auto [report, printed] = rig.run(2);
  // Two failed iterations give the same report as an empty list of timelines. The log entry for
  // iteration 2 shows that the first failure did not end the run.
  EXPECT_EQ(report, "Warm-up measurement produced no timelines");
  EXPECT_TRUE(log.contains(LogLevel::error, "Warm-up measurement iteration 1 failed: Audio engine failed to start: device busy"));
  EXPECT_TRUE(log.containsFragment(LogLevel::error, "Warm-up measurement iteration 2 failed"));
}

TEST(RunWarmupMeasurementTest, AnUnauthorisedMicrophoneSkipsWithoutPrompting) {
  for (auto status : {MicrophoneAuthorization::notDetermined, MicrophoneAuthorization::denied}) {
    ScopedLogCapture log;
    MeasurementRig rig;
    rig.system.status = status;
    const auto [report, printed] = rig.run(5);
    EXPECT_EQ(report,
              "Warm-up measurement skipped: microphone is not authorized (never prompting from a measurement run — "
              "PRI-21 D5)");
    // The skip message is returned and logged as a notice but not printed, unlike a finished
    // report, which goes to standard output with a newline.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(rig.system.counts().requests, 0);
    EXPECT_TRUE(log.contains(LogLevel::notice, report));
  }
}

}  // namespace
}  // namespace murmly
