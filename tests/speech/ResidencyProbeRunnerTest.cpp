/*
 * Tests a probe that loads, warms, unloads and reloads a model for a number of cycles and reports
 * how much memory comes back and how long a reload takes. A scripted model adds and subtracts
 * fixed byte counts, and its loads sleep on the executor's virtual clock, so the whole report can
 * be compared as exact text without real waiting. Before that come the parsing of the cycle count
 * and the median that feeds the verdict.
 */
#include "speech/ResidencyProbeRunner.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "support/ManualExecutor.h"
#include "testsupport/CaseName.h"

namespace murmly {
namespace {

using std::chrono::milliseconds;

// An empty `cycles` means that the option is absent, which is different from an option whose value
// cannot be used.
struct CyclesCase {
  std::string name;
  std::vector<std::string> arguments;
  std::optional<long> cycles;
};

class ResidencyCyclesTest : public ::testing::TestWithParam<CyclesCase> {};

TEST_P(ResidencyCyclesTest, ParsesTheCount) {
  // The program name goes first, as in a real command line, and the case's own arguments follow
  // it.
  std::vector<std::string> arguments{"murmly"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  EXPECT_EQ(ResidencyProbeRunner::cycles(arguments), GetParam().cycles);
}

// The rules behind the table: a missing or unreadable value gives 3, a number below 1 is raised to
// 1, and the first occurrence wins. So "-4" gives 1, " 5" gives 3 because of its space, and "=2"
// followed by a separate 7 gives 2. The option must match whole or up to its "=".
INSTANTIATE_TEST_SUITE_P(
    Table, ResidencyCyclesTest,
    ::testing::Values(CyclesCase{"absent", {"--model-probe", "list"}, std::nullopt},
                      CyclesCase{"bare_last", {"--measure-residency"}, 3},
                      CyclesCase{"bare_then_word", {"--measure-residency", "abc"}, 3},
                      CyclesCase{"equals_empty", {"--measure-residency="}, 3},
                      CyclesCase{"equals_zero", {"--measure-residency=0"}, 1},
                      CyclesCase{"bare_negative", {"--measure-residency", "-4"}, 1},
                      CyclesCase{"bare_five", {"--measure-residency", "5"}, 5},
                      CyclesCase{"equals_plus_five", {"--measure-residency=+5"}, 5},
                      CyclesCase{"spaced_value", {"--measure-residency", " 5"}, 3},
                      CyclesCase{"first_decides", {"--measure-residency=2", "--measure-residency", "7"}, 2},
                      CyclesCase{"prefix_is_not_the_option", {"--measure-residency-x", "5"}, std::nullopt}),
    CaseName());

TEST(ResidencyMedianTest, TakesTheUpperMiddle) {
  EXPECT_EQ(ResidencyProbeRunner::median({}), 0);
  EXPECT_EQ(ResidencyProbeRunner::median({3, 1, 2}), 2);
  // With an even count the higher of the two middle values is taken, not their mean. This is why
  // cycles reclaiming 90 MB and 120 MB report a median of 120.0 MB.
  EXPECT_EQ(ResidencyProbeRunner::median({90e6, 120e6}), 120e6);
}

// A transcriber whose loads take virtual time and whose memory the test scripts: loading adds
// `modelBytes`, unloading gives back `reclaims[cycle]`.
class ScriptedModel final : public Transcribing {
 public:
  std::int64_t footprint = 50'000'000;
  std::int64_t resident = 80'000'000;
  // Used up from the front, one entry for each unload of a loaded model. Once it is empty, an
  // unload gives back the full `modelBytes`.
  std::deque<std::int64_t> reclaims;
  std::int64_t modelBytes = 500'000'000;
  Duration loadTime = milliseconds(700);
  int failingPrepare = 0;  // the prepare call (1-based) that throws
  int prepares = 0;
  std::vector<std::string> calls;
  bool loaded = false;

  ProcessMemorySample sample() const { return {footprint, resident}; }

  Task<void> prepare() override {
    calls.push_back("prepare");
    // Counted before the wait, so `failingPrepare` refers to calls and not to successful loads.
    ++prepares;
    // The sleep comes before the possible throw, so a failing load takes the same 700 ms as a good
    // one. The failed-reload test depends on this.
    co_await sleepFor(loadTime);
    if (prepares == failingPrepare) throw std::runtime_error("the model folder is empty");
    // A second prepare() on a loaded model adds no memory, or the byte counts would drift from
    // what is loaded.
    if (!loaded) {
      loaded = true;
      footprint += modelBytes;
      resident += modelBytes;
    }
  }
  Task<void> warmUp() override {
    calls.push_back("warmUp");
    // Fails on each call to show that the probe carries on to its unload regardless.
    throw std::runtime_error("warm-up failures are ignored");
    // Not reached, but the keyword makes this function a coroutine. Without it the throw would
    // happen at the call itself instead of ending the returned task.
    co_return;
  }
  Task<RawTranscript> transcribe(std::vector<float>, double) override { co_return RawTranscript{}; }
  Task<void> activate(SpeechModelDescriptor) override { co_return; }
  Task<void> unload() override {
    calls.push_back("unload");
    // Unloading an unloaded model is recorded as a call but takes nothing from `reclaims` and
    // leaves the memory alone.
    if (loaded) {
      loaded = false;
      const std::int64_t back = reclaims.empty() ? modelBytes : reclaims.front();
      if (!reclaims.empty()) reclaims.pop_front();
      footprint -= back;
      resident -= back;
    }
    co_return;
  }
};

class ResidencyRunTest : public ::testing::Test {
 protected:
  std::string runToEnd(long cycles, ResidencyProbeRunner::MemorySampler sampler = {}) {
    // An empty sampler means the scripted model's own counters are used.
    if (!sampler) sampler = [this] { return model_.sample(); };
    Task<std::string> task = launch(main_, ResidencyProbeRunner::run(cycles, model_, SpeechModelDescriptor::balanced(),
                                                                     main_.manualClock(), sampler));
    // The run waits only on virtual time: 2 s after each unload, the scripted loads.
    for (int i = 0; i < 1000 && !task.isDone(); ++i) main_.advanceBy(milliseconds(100));
    // The loop allows 1000 steps of 100 ms, or 100 virtual seconds. Two cycles need about 10.8:
    // four loads of 0.7 and four waits of 2.
    EXPECT_TRUE(task.isDone());
    return task.result();
  }
  std::vector<std::string> lines(const std::string& report) {
    std::vector<std::string> result;
    std::size_t at = 0;
    // The <= makes a report that ends in a line break yield one last empty line, so an extra break
    // at the end would show up in the comparison.
    while (at <= report.size()) {
      std::size_t end = report.find('\n', at);
      if (end == std::string::npos) end = report.size();
      result.push_back(report.substr(at, end - at));
      at = end + 1;
    }
    return result;
  }

  ManualExecutor main_;
  ScriptedModel model_;
};

TEST_F(ResidencyRunTest, ReportsEachStepAndTheVerdict) {
  // Each cycle unloads twice; the first unload of each is the one measured.
  model_.reclaims = {90'000'000, 500'000'000, 120'000'000, 500'000'000};
  // Footprint traced in MB: 50 + 500 = 550, less 90 is 460, and the reload makes 960. The cycle's
  // second unload gives back 500, so cycle 2 starts at 460 and reaches 960 again, then 840 and
  // 1340.
  const std::string report = runToEnd(2);
  const std::string name = SpeechModelDescriptor::balanced().displayName;
  const std::vector<std::string> expected = {
      "Residency probe — " + name + ", 2 cycle(s)",
      "  before anything      footprint   50.0 MB  resident   80.0 MB",
      "cycle 1:",
      "  after load    footprint  550.0 MB  resident  580.0 MB  (700 ms)",
      "  after warm-up footprint  550.0 MB  resident  580.0 MB",
      "  after unload  footprint  460.0 MB  resident  490.0 MB  (reclaimed: footprint 90.0 MB, resident 90.0 MB)",
      "  after reload  footprint  960.0 MB  resident  990.0 MB  (700 ms)",
      "cycle 2:",
      "  after load    footprint  960.0 MB  resident  990.0 MB  (700 ms)",
      "  after warm-up footprint  960.0 MB  resident  990.0 MB",
      "  after unload  footprint  840.0 MB  resident  870.0 MB  (reclaimed: footprint 120.0 MB, resident 120.0 MB)",
      "  after reload  footprint 1340.0 MB  resident 1370.0 MB  (700 ms)",
      "median reclaim: 120.0 MB",
      "median reload:  700 ms",
      "verdict: worth shipping — the reclaim clears the 100 MB sanity threshold",
  };
  EXPECT_EQ(lines(report), expected);
  // The warm-up follows the first load of a cycle and not the reload. The closing unload leaves
  // nothing loaded when the next cycle begins.
  EXPECT_EQ(model_.calls, (std::vector<std::string>{"prepare", "warmUp", "unload", "prepare", "unload", "prepare",
                                                    "warmUp", "unload", "prepare", "unload"}));
}

TEST_F(ResidencyRunTest, WaitsTwoSecondsAfterEachUnloadBeforeSampling) {
  std::vector<TimePoint> sampledAt;
  const TimePoint start = main_.now();
  runToEnd(1, [&] {
    sampledAt.push_back(main_.now());
    return model_.sample();
  });
  // before, after load, after warm-up, after unload, after reload.
  ASSERT_EQ(sampledAt.size(), 5u);
  // Between these two samples lie just the unload and the wait, and the unload takes no virtual
  // time, so the gap equals the delay exactly.
  EXPECT_EQ(sampledAt[3] - sampledAt[2], ResidencyProbeRunner::kSettleDelay);
  // Load, wait, reload, wait: 5400 ms. It is a lower bound because the clock moves in steps of 100
  // ms and may run past the end.
  EXPECT_GE(main_.now() - start, milliseconds(700 + 2000 + 700 + 2000));
}

TEST_F(ResidencyRunTest, AReclaimOfExactlyTheThresholdIsWorthShippingAndLessIsNot) {
  // One entry covers the measured unload; the second unload of the cycle finds the queue empty and
  // returns the full 500 MB. Exactly 100 MB passes.
  model_.reclaims = {100'000'000};
  EXPECT_NE(runToEnd(1).find("verdict: worth shipping"), std::string::npos);
  // The same model is used again, with its memory where the first run left it. That does no harm,
  // since the verdict rests on the difference across the unload.
  model_.reclaims = {99'999'999};
  EXPECT_NE(runToEnd(1).find("verdict: NOT worth shipping — the reclaim is below the 100 MB sanity threshold"),
            std::string::npos);
}

TEST_F(ResidencyRunTest, ALoadFailureEndsTheReportWithoutASummary) {
  model_.failingPrepare = 3;  // cycle 1 loads and reloads, cycle 2's first load fails
  const auto report = lines(runToEnd(2));
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[report.size() - 2], "cycle 2:");
  EXPECT_EQ(report.back(), "  load FAILED: the model folder is empty");
  // Index 0 is the heading and index 1 the sample taken before anything, so the first cycle starts
  // at index 2.
  EXPECT_EQ(report[2], "cycle 1:");
  for (const auto& line : report) EXPECT_EQ(line.find("median"), std::string::npos) << line;
}

TEST_F(ResidencyRunTest, AFailedReloadStillCountsItsTime) {
  // Call 2 is the reload of the single cycle. Unlike a failed first load, it does not end the
  // report: the 700 ms spent until the failure still reach the median.
  model_.failingPrepare = 2;
  const std::string report = runToEnd(1);
  EXPECT_NE(report.find("median reload:  700 ms"), std::string::npos) << report;
}

TEST_F(ResidencyRunTest, AnUnreadableSampleShowsMinusZero) {
  const std::string report = runToEnd(1, [] { return ProcessMemorySample{}; });
  EXPECT_NE(report.find("  before anything      footprint   -0.0 MB  resident   -0.0 MB"), std::string::npos) << report;
  // The reclaim is the difference of two equal samples, which is plain zero, so it prints without
  // the minus sign seen above.
  EXPECT_NE(report.find("median reclaim: 0.0 MB"), std::string::npos) << report;
}

}  // namespace
}  // namespace murmly
