/*
 * Drives the accessibility probe from its command-line option to its printed report, with no real
 * waiting and no real text field. Tables check the steps that need no task: reading the delay,
 * rounding it and wording a result. The fixture runs the whole probe over fakes, with the
 * countdown on one hand-driven executor and the access to the element on another, so a test
 * decides when each side goes on. The report is then checked as the task's result, as stream
 * output and in the log.
 */
#include "insertion/AXInsertionProbeRunner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "insertion/AXProbeMode.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "testsupport/InsertionPrinters.h"
#include "testsupport/CaseName.h"
#include "testsupport/FakeFocusedTextElement.h"
#include "testsupport/FakeInsertionAdapters.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;
using testing::FakeAXFocusedTextElementProvider;
using testing::FakeFocusedTextElement;
using testing::FakeFrontmostApplicationProvider;

struct DelayCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program path
  // An empty optional means that the arguments ask for no probe, which differs from 0.0, a probe
  // that starts at once.
  std::optional<double> delay;
};

class DelayTable : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayTable, ReadsTheDelayAsTheOptionForms) {
  std::vector<std::string> arguments = {"murmly"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  EXPECT_EQ(AXInsertionProbeRunner::delay(arguments), GetParam().delay);
}

// The bare option asks for a probe even when the next argument is no usable number, and then falls
// back to 5 seconds. The equals form has no fallback: a bad value is passed over and the scan goes
// on, so "--ax-probe=-1" followed by "--ax-probe=2" gives 2.0, and a bad value alone gives no
// probe. A bare option stops the scan, so a later equals form is not read. 9.3e18 lies just above
// the largest signed 64-bit value, about 9.22e18.
INSTANTIATE_TEST_SUITE_P(
    Delays, DelayTable,
    ::testing::Values(DelayCase{"Absent", {"--model-probe", "x"}, std::nullopt},
                      DelayCase{"NextArgument", {"--ax-probe", "3"}, 3.0},
                      DelayCase{"LastArgument", {"--ax-probe"}, 5.0},
                      DelayCase{"FollowedByOption", {"--ax-probe", "--verbose"}, 5.0},
                      DelayCase{"Negative", {"--ax-probe", "-2"}, 5.0},
                      DelayCase{"Zero", {"--ax-probe", "0"}, 0.0},
                      DelayCase{"ExponentForm", {"--ax-probe", "1.5e1"}, 15.0},
                      DelayCase{"SurroundingSpaceIsNoNumber", {"--ax-probe", " 3"}, 5.0},
                      DelayCase{"EqualsForm", {"--ax-probe=2.4"}, 2.4},
                      DelayCase{"EqualsFormNotANumber", {"--ax-probe=soon"}, std::nullopt},
                      DelayCase{"EqualsFormNegativeSkipped", {"--ax-probe=-1", "--ax-probe=2"}, 2.0},
                      DelayCase{"BareFormEndsTheScan", {"--ax-probe", "1", "--ax-probe=9"}, 1.0},
                      // Values that would overflow the conversion to whole seconds.
                      DelayCase{"NaN", {"--ax-probe", "nan"}, 5.0},
                      DelayCase{"Infinity", {"--ax-probe", "inf"}, 5.0},
                      DelayCase{"Huge", {"--ax-probe", "1e300"}, 5.0},
                      DelayCase{"OutOfDoubleRange", {"--ax-probe", "1e400"}, 5.0},
                      DelayCase{"EqualsFormInfinitySkipped", {"--ax-probe=infinity"}, std::nullopt},
                      DelayCase{"EqualsFormHugeSkipped", {"--ax-probe=9.3e18"}, std::nullopt}),
    CaseName());

// The half at 2.5 tells the rounding modes apart, since rounding to even would give 2. NaN and
// infinity have no integer value and converting them is undefined, so they must become the same 5
// seconds that an unusable argument gives.
TEST(AXInsertionProbeRunnerTest, WholeSecondsRoundHalvesAwayFromZero) {
  EXPECT_EQ(AXInsertionProbeRunner::wholeSeconds(2.4), 2);
  EXPECT_EQ(AXInsertionProbeRunner::wholeSeconds(2.5), 3);
  EXPECT_EQ(AXInsertionProbeRunner::wholeSeconds(0.4), 0);
  EXPECT_EQ(AXInsertionProbeRunner::wholeSeconds(std::numeric_limits<double>::quiet_NaN()), 5);
  EXPECT_EQ(AXInsertionProbeRunner::wholeSeconds(std::numeric_limits<double>::infinity()), 5);
}

class AXInsertionProbeRunTest : public ::testing::Test {
 protected:
  // Starts the probe on the main executor, the reading on its own executor.
  Task<std::string> start(double delay) {
    // The countdown and the final report run on main_, while reading_ receives the work on the
    // element. A test that runs just one of them leaves the probe halfway.
    return launch(main_, AXInsertionProbeRunner::run(provider_, frontmost_, delay, reading_, out_));
  }
  std::vector<std::string> countdownLines() const {
    std::vector<std::string> lines;
    // The announcement "AX probe: writing the marker in 3 s" has the same prefix as the ticks, so
    // the ellipsis is what tells a tick such as "AX probe: 3…" from it.
    for (const auto& message : log_.messages("Insertion")) {
      if (message.rfind("AX probe: ", 0) == 0 && message.find("…") != std::string::npos) lines.push_back(message);
    }
    return lines;
  }
  // Takes one handover: the queued reading first, then the main side that waits for it. If main_
  // has not started the probe yet, the first round merely queues the reading and a second round is
  // needed.
  void finish() {
    reading_.runUntilIdle();
    main_.runUntilIdle();
  }

  // Declared first and so destroyed last, which keeps the capture in place while the other members
  // go.
  ScopedLogCapture log_;
  ManualExecutor main_{"main"};
  ManualExecutor reading_{"reading"};
  FakeAXFocusedTextElementProvider provider_;
  FakeFrontmostApplicationProvider frontmost_;
  std::ostringstream out_;
};

// A delay of 2.5 rounds to 3, so ticks come at 0, 1 and 2 seconds and the marker is written at 3
// seconds.
TEST_F(AXInsertionProbeRunTest, CountsDownOneSecondApartThenWrites) {
  auto element = std::make_shared<FakeFocusedTextElement>(AXElementDescription{"AXTextField", std::nullopt, true},
                                                          std::deque<AXTextObservation>{});
  provider_.setElement(element);
  auto task = start(2.5);
  main_.runUntilIdle();
  EXPECT_TRUE(log_.contains(LogLevel::info, "AX probe: writing the marker in 3 s — click into a text field now"));
  EXPECT_EQ(countdownLines(), std::vector<std::string>{"AX probe: 3…"});
  // Stopping one millisecond short of the second proves that the next tick comes at the full
  // second and not earlier.
  main_.advanceBy(999ms);
  EXPECT_EQ(countdownLines().size(), 1U);
  main_.advanceBy(1ms);
  EXPECT_EQ(countdownLines(), (std::vector<std::string>{"AX probe: 3…", "AX probe: 2…"}));
  task.cancel();  // a cancelled wait goes on
  main_.advanceBy(1s);
  EXPECT_EQ(countdownLines().size(), 3U);
  // The third tick is out but the write is still a second away: the last number also gets its full
  // second.
  EXPECT_TRUE(element->writtenTexts().empty());
  main_.advanceBy(1s);
  finish();
  EXPECT_EQ(element->writtenTexts(), std::vector<std::string>{"Murmly AX probe ✓"});
  ASSERT_TRUE(task.isDone());
}

// With a delay of 0 there is no tick at all, and the probe goes straight to the reading. A missing
// element still gives the full eight-line report, so its layout does not depend on success.
TEST_F(AXInsertionProbeRunTest, NoFocusedElementReportsEveryLineAsUnreadable) {
  auto task = start(0);
  main_.runUntilIdle();
  EXPECT_TRUE(countdownLines().empty());
  finish();
  ASSERT_TRUE(task.isDone());
  // The marker "Murmly AX probe ✓" has 17 UTF-16 units, the check mark counting as one, although
  // it takes 19 bytes in UTF-8.
  const std::string expected =
      "AX probe — unknown frontmost app\n"
      "  role=— subrole=— selectedTextSettable=unreadable\n"
      "  before: unreadable\n"
      "  after:  unreadable\n"
      "  markerLength=17 (UTF-16)\n"
      "  result: not attempted (noFocusedElement)\n"
      "  → InsertionOutcome: notApplicable(noFocusedElement) (would fall through to clipboard)\n"
      "  (no fallback attempted — the probe never pastes)";
  EXPECT_EQ(task.result(), expected);
  // The result has no final newline; the stream gets one added. The log receives the report line
  // by line, which is why a single line can be looked up there.
  EXPECT_EQ(out_.str(), expected + "\n");
  EXPECT_TRUE(log_.contains(LogLevel::info, "  before: unreadable"));
}

TEST_F(AXInsertionProbeRunTest, AcceptedWriteIsReportedConfirmedAndInserted) {
  // describe+observe (before), the writer's own observe before and after, then the probe's after.
  auto element = std::make_shared<FakeFocusedTextElement>(
      AXElementDescription{"AXTextArea", "AXStandardWindow", true},
      std::deque<AXTextObservation>{{3, AXTextRange{3, 0}}, {3, AXTextRange{3, 0}}, {20, AXTextRange{20, 0}}});
  provider_.setElement(element);
  frontmost_.set(FrontmostApplication{"org.example.Notes", 12});
  auto task = start(0);
  // The first round starts the probe on main_ and queues the reading; the second performs it and
  // brings the result back.
  finish();
  finish();
  ASSERT_TRUE(task.isDone());
  std::istringstream lines(task.result());
  std::vector<std::string> report;
  for (std::string line; std::getline(lines, line);) report.push_back(line);
  ASSERT_EQ(report.size(), 8U);
  EXPECT_EQ(report[0], "AX probe — org.example.Notes");
  EXPECT_EQ(report[1], "  role=AXTextArea subrole=AXStandardWindow selectedTextSettable=true");
  EXPECT_EQ(report[2], "  before: characterCount=3 selection=(3, 0)");
  EXPECT_EQ(report[3], "  after:  characterCount=20 selection=(20, 0)");
  EXPECT_EQ(report[5], "  result: wrote — confirmed via characterCount");
  EXPECT_EQ(report[6], "  → InsertionOutcome: inserted");
}

TEST(AXInsertionProbeRunnerTest, ResultTexts) {
  const std::vector<std::pair<AXWriteResult, std::string>> cases = {
      {AXWriteResult::wrote(AXWriteVerdict::confirmed(AXVerificationSignal::caret)), "wrote — confirmed via caret"},
      {AXWriteResult::wrote(AXWriteVerdict::unconfirmed(AXVerificationGap::unexpectedDelta)),
       "wrote — unconfirmed (unexpectedDelta)"},
      {AXWriteResult::wrote(AXWriteVerdict::contradicted()), "wrote — contradicted"},
      {AXWriteResult::notAttempted(AXWriteSkipReason::comboBoxRole), "not attempted (comboBoxRole)"},
      {AXWriteResult::setFailed(-25204), "set failed (AXError -25204)"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(AXInsertionProbeRunner::describe(result), text);
  // "unsupported" stands for one attribute the element did not give, whereas "unreadable" in the
  // report stands for an observation that is missing as a whole.
  EXPECT_EQ(AXInsertionProbeRunner::describe(AXTextObservation{std::nullopt, AXTextRange{1, 2}}),
            "characterCount=unsupported selection=(1, 2)");
  EXPECT_EQ(AXInsertionProbeRunner::describe(AXTextObservation{7, std::nullopt}), "characterCount=7 selection=unsupported");

  // Filled by hand to reach a verdict without running a probe. The empty settable flag must be
  // printed as "unreadable", not as false.
  AXInsertionProbeRunner::Reading contradicted;
  contradicted.result = AXWriteResult::wrote(AXWriteVerdict::contradicted());
  contradicted.description = AXElementDescription{"AXTextField", std::nullopt, std::nullopt};
  const auto lines = AXInsertionProbeRunner::reportLines(std::nullopt, contradicted);
  EXPECT_EQ(lines[1], "  role=AXTextField subrole=— selectedTextSettable=unreadable");
  EXPECT_EQ(lines[6], "  → InsertionOutcome: failedVerification (would fall through to clipboard)");
}

// Null stands for a platform without an accessibility layer. The mode must then end with exit code
// 1 and explain itself on the error stream, leaving standard output empty for whoever reads the
// report from there.
TEST(AXProbeModeTest, WithoutAnAccessibilityLayerItSaysSoAndFails) {
  ManualExecutor main;
  std::ostringstream out;
  std::ostringstream err;
  auto task = launch(main, runAXProbeMode(0, nullptr, nullptr, out, err));
  main.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(task.result(), 1);
  EXPECT_NE(err.str().find("--ax-probe"), std::string::npos);
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace murmly
