/*
 * Checks how a direct accessibility write is made, judged and reported upwards. A table feeds
 * pairs of observations to the verdict, a pure function of what was seen before and after and of
 * the text's length. The fixture then runs the writer over a fake element that plays back scripted
 * observations, with a recorded sleep in place of a real one. The last test puts a scripted writer
 * under the insertion strategy and follows a result to its executor, its log line and the outcome
 * that decides whether another road is tried.
 */
#include "insertion/FocusedElementAXTextWriter.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "insertion/AccessibilityInsertionStrategy.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "testsupport/InsertionPrinters.h"
#include "testsupport/CaseName.h"
#include "testsupport/FakeFocusedTextElement.h"

namespace murmly {
namespace {

using testing::FakeAXFocusedTextElementProvider;
using testing::FakeFocusedTextElement;

// An empty argument means that the element does not give that attribute, which the verdict must
// keep apart from a value of 0.
AXTextObservation seen(std::optional<std::int64_t> count, std::optional<AXTextRange> selection) {
  return AXTextObservation{count, selection};
}
constexpr std::nullopt_t none = std::nullopt;
// The two ends of the range break naive arithmetic: kMax - kMin does not fit in 64 bits, nor does
// kMax + 5, and signed overflow is undefined behaviour in C++.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct VerdictCase {
  const char* name;
  AXTextObservation before;
  AXTextObservation after;
  // Counted in UTF-16 units, like the character counts and ranges it is compared with.
  std::int64_t length;
  AXWriteVerdict expected;
};

class VerdictTable : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTable, JudgesTheWriteFromTheObservations) {
  const VerdictCase& c = GetParam();
  EXPECT_EQ(FocusedElementAXTextWriter::verdict(c.before, c.after, c.length), c.expected);
}

using Signal = AXVerificationSignal;
using Gap = AXVerificationGap;
// The expected count is the old count, less the selected length, plus the text's length: 10 - 3 +
// 5 = 12 when three characters are replaced. A match confirms the write even if the selection
// looks unchanged. Without a count, the caret must stand at the old position plus the length: 4 +
// 5 = 9. A contradiction needs a known selection and an unchanged count. With the selection
// unknown, an unchanged 10 proves nothing, since replacing five characters by five gives 10 as
// well.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, VerdictTable,
    ::testing::Values(
        VerdictCase{"CaretInsertCountMatches", seen(10, AXTextRange{5, 0}), seen(15, AXTextRange{10, 0}), 5,
                    AXWriteVerdict::confirmed(Signal::characterCount)},
        VerdictCase{"SelectionReplacedCountMatches", seen(10, AXTextRange{2, 3}), seen(12, AXTextRange{2, 3}), 5,
                    AXWriteVerdict::confirmed(Signal::characterCount)},
        VerdictCase{"NoCountCaretBehindText", seen(none, AXTextRange{4, 0}), seen(none, AXTextRange{9, 0}), 5,
                    AXWriteVerdict::confirmed(Signal::caret)},
        VerdictCase{"NothingReadable", seen(none, none), seen(none, none), 5, AXWriteVerdict::unconfirmed(Gap::noSignals)},
        VerdictCase{"NoSelectionButCountMoved", seen(10, none), seen(13, none), 5,
                    AXWriteVerdict::unconfirmed(Gap::unexpectedDelta)},
        VerdictCase{"NoSelectionCountSame", seen(10, none), seen(10, none), 5, AXWriteVerdict::unconfirmed(Gap::noSignals)},
        VerdictCase{"CountMovedByOtherAmount", seen(10, AXTextRange{5, 0}), seen(12, AXTextRange{7, 0}), 5,
                    AXWriteVerdict::unconfirmed(Gap::unexpectedDelta)},
        VerdictCase{"CaretMovedElsewhereCountUnknown", seen(none, AXTextRange{5, 0}), seen(none, AXTextRange{7, 0}), 5,
                    AXWriteVerdict::unconfirmed(Gap::caretMovedOnly)},
        VerdictCase{"CaretUnchangedCountUnknown", seen(none, AXTextRange{5, 0}), seen(none, AXTextRange{5, 0}), 5,
                    AXWriteVerdict::unconfirmed(Gap::noSignals)},
        VerdictCase{"NothingChanged", seen(10, AXTextRange{5, 0}), seen(10, AXTextRange{5, 0}), 5,
                    AXWriteVerdict::contradicted()},
        VerdictCase{"CountSameSelectionUnreadable", seen(10, AXTextRange{5, 0}), seen(10, none), 5,
                    AXWriteVerdict::contradicted()},
        // Values an application may report that overflow 64-bit arithmetic: no signal, no crash.
        VerdictCase{"ExtremeValuesAreNoSignal", seen(kMin, AXTextRange{kMax, kMin}), seen(kMax, AXTextRange{kMax, kMin}), 5,
                    AXWriteVerdict::unconfirmed(Gap::noSignals)}),
    CaseName());

// An unconfirmed write counts as inserted, because the text may well be there and a second road
// could put it in twice. A contradicted write is reported as failed verification, and one that was
// skipped or refused as not applicable, with its reason carried along as text.
TEST(AXWriteResultTest, OutcomeOfEveryResult) {
  const std::vector<std::pair<AXWriteResult, InsertionOutcome>> cases = {
      {AXWriteResult::wrote(AXWriteVerdict::confirmed(Signal::caret)), InsertionOutcome::inserted()},
      {AXWriteResult::wrote(AXWriteVerdict::unconfirmed(Gap::noSignals)), InsertionOutcome::inserted()},
      {AXWriteResult::wrote(AXWriteVerdict::contradicted()), InsertionOutcome::failedVerification()},
      {AXWriteResult::notAttempted(AXWriteSkipReason::secureTextField), InsertionOutcome::notApplicable("secureTextField")},
      {AXWriteResult::notAttempted(AXWriteSkipReason::noFocusedElement), InsertionOutcome::notApplicable("noFocusedElement")},
      {AXWriteResult::setFailed(-25205), InsertionOutcome::notApplicable("AX set failed (-25205)")},
  };
  for (const auto& [result, outcome] : cases) {
    SCOPED_TRACE(outcome.toString());
    EXPECT_EQ(result.insertionOutcome(), outcome);
  }
  EXPECT_EQ(InsertionOutcome::notApplicable("comboBoxRole").toString(), "notApplicable(comboBoxRole)");
}

class FocusedElementAXTextWriterTest : public ::testing::Test {
 protected:
  // Builds a new provider and writer per call, while sleeps_ belongs to the fixture and keeps
  // growing; a test that writes twice must clear it in between to count the second call alone. A
  // null element stands for nothing being focused.
  AXWriteResult write(const std::shared_ptr<FakeFocusedTextElement>& element, const std::string& text) {
    FakeAXFocusedTextElementProvider provider(element);
    // The writer gets its waiting as a function, so the settle delay is noted here and costs no
    // time.
    FocusedElementAXTextWriter writer(provider, [this](Duration d) { sleeps_.push_back(d); });
    return writer.write(text);
  }
  std::vector<Duration> sleeps_;
};

// Has no subrole and is settable, so neither the password check nor the combo box check stops a
// write to it.
AXElementDescription textField() { return {"AXTextField", std::nullopt, true}; }

TEST_F(FocusedElementAXTextWriterTest, ConfirmedWriteReplacesTheSelection) {
  // The first observation is taken before the write and the second after it: 10 - 0 + 5 = 15.
  auto element = std::make_shared<FakeFocusedTextElement>(
      textField(), std::deque<AXTextObservation>{seen(10, AXTextRange{5, 0}), seen(15, AXTextRange{10, 0})});
  EXPECT_EQ(write(element, "hello"), AXWriteResult::wrote(AXWriteVerdict::confirmed(Signal::characterCount)));
  EXPECT_EQ(element->writtenTexts(), std::vector<std::string>{"hello"});
  // A write confirmed at the first look must not wait for the settle delay.
  EXPECT_TRUE(sleeps_.empty());
}

// The thumbs-up lies outside the Basic Multilingual Plane and takes a surrogate pair. Measuring
// the text in code points would give 3 and in UTF-8 bytes 6, and both would judge one of these two
// fields wrongly.
TEST_F(FocusedElementAXTextWriterTest, EmojiCountsInUtf16Units) {
  auto element = std::make_shared<FakeFocusedTextElement>(
      textField(), std::deque<AXTextObservation>{seen(0, AXTextRange{0, 0}), seen(3, AXTextRange{3, 0})});
  // Two letters and a thumbs-up are four units: a field that grew by three characters did not
  // take them as expected.
  EXPECT_EQ(write(element, "ok\U0001F44D"), AXWriteResult::wrote(AXWriteVerdict::unconfirmed(Gap::unexpectedDelta)));
  // An unexpected count must not lead to a second write of the same text.
  EXPECT_EQ(element->writtenTexts().size(), 1U);
  auto counted = std::make_shared<FakeFocusedTextElement>(
      textField(), std::deque<AXTextObservation>{seen(0, AXTextRange{0, 0}), seen(4, AXTextRange{4, 0})});
  EXPECT_EQ(write(counted, "ok\U0001F44D"), AXWriteResult::wrote(AXWriteVerdict::confirmed(Signal::characterCount)));
}

TEST_F(FocusedElementAXTextWriterTest, ALateUpdateIsSeenAfterTheSettleDelayAndThatVerdictIsFinal) {
  // The second look still shows 10 characters, which would be a contradiction by itself; after the
  // 25 ms wait the third shows 15 and confirms the write.
  auto late = std::make_shared<FakeFocusedTextElement>(
      textField(), std::deque<AXTextObservation>{seen(10, AXTextRange{5, 0}), seen(10, AXTextRange{5, 0}),
                                                 seen(15, AXTextRange{10, 0})});
  EXPECT_EQ(write(late, "hello"), AXWriteResult::wrote(AXWriteVerdict::confirmed(Signal::characterCount)));
  EXPECT_EQ(sleeps_, std::vector<Duration>{std::chrono::milliseconds(25)});

  // Drops the wait of the first write, so that the count below covers the stuck field alone.
  sleeps_.clear();
  // The single observation answers every look, as from a field that ignores the write.
  auto stuck = std::make_shared<FakeFocusedTextElement>(textField(),
                                                        std::deque<AXTextObservation>{seen(10, AXTextRange{5, 0})});
  const AXWriteResult result = write(stuck, "hello");
  EXPECT_EQ(result, AXWriteResult::wrote(AXWriteVerdict::contradicted()));
  EXPECT_EQ(result.insertionOutcome(), InsertionOutcome::failedVerification());
  EXPECT_EQ(stuck->observeCount(), 3) << "before, after, and one look after the settle delay";
  EXPECT_EQ(sleeps_.size(), 1U);
}

TEST_F(FocusedElementAXTextWriterTest, SkippedAndRefusedWrites) {
  struct Case {
    const char* name;
    AXElementDescription description;
    // The code the fake's setter answers with; 0 is success.
    AXErrorCode setResult;
    AXWriteResult expected;
    // Tells whether the setter was reached, even if it then refused the text.
    bool written;
  };
  // The second row fits both skip rules and fixes their order: the secure subrole wins. The last
  // row shows that an element which calls itself not settable is still tried, and that the
  // setter's error code, not the flag, decides the result.
  const std::vector<Case> cases = {
      {"password field", {"AXTextField", "AXSecureTextField", true}, 0,
       AXWriteResult::notAttempted(AXWriteSkipReason::secureTextField), false},
      {"secure subrole tested before the role", {"AXComboBox", "AXSecureTextField", true}, 0,
       AXWriteResult::notAttempted(AXWriteSkipReason::secureTextField), false},
      {"combo box", {"AXComboBox", std::nullopt, true}, 0, AXWriteResult::notAttempted(AXWriteSkipReason::comboBoxRole),
       false},
      {"not settable: tried and refused", {"AXStaticText", std::nullopt, false}, -25205, AXWriteResult::setFailed(-25205),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto element = std::make_shared<FakeFocusedTextElement>(
        c.description, std::deque<AXTextObservation>{seen(0, AXTextRange{0, 0})}, c.setResult);
    // One repeated observation is enough here, since no row gets as far as a successful write that
    // has to be judged.
    EXPECT_EQ(write(element, "hello"), c.expected);
    EXPECT_EQ(element->writtenTexts().empty(), !c.written);
  }
  EXPECT_EQ(write(nullptr, "hello"), AXWriteResult::notAttempted(AXWriteSkipReason::noFocusedElement));

  FakeAXFocusedTextElementProvider provider(std::make_shared<FakeFocusedTextElement>(textField(), std::deque<AXTextObservation>{}));
  // No sleep function is passed, which does no harm because an empty text returns before the
  // writer could wait.
  FocusedElementAXTextWriter writer(provider);
  EXPECT_EQ(writer.write(""), AXWriteResult::notAttempted(AXWriteSkipReason::emptyText));
  EXPECT_EQ(provider.callCount(), 0) << "an empty text queries nothing";
}

// A writer that answers a fixed result and records the thread it ran on.
class ScriptedWriter final : public AXTextWriting {
 public:
  explicit ScriptedWriter(AXWriteResult result) : result_(result) {}
  AXWriteResult write(const std::string& text) override {
    texts.push_back(text);
    // Noted during the call itself, so it names the executor that is running the write and not the
    // one that asked for it.
    ranOn = currentExecutor();
    return result_;
  }
  std::vector<std::string> texts;
  // Compared by address and not owned; it stays null until a write has run.
  Executor* ranOn = nullptr;

 private:
  AXWriteResult result_;
};

// The write blocks its thread, so the strategy has to move it off the caller's executor and come
// back with the outcome. Levels differ by row: a confirmed write is logged as info, the others as
// notice.
TEST(AccessibilityInsertionStrategyTest, WritesOnItsBlockingExecutorAndLogsEachResult) {
  struct Case {
    AXWriteResult result;
    LogLevel level;
    const char* line;
    InsertionOutcome outcome;
  };
  const std::vector<Case> cases = {
      {AXWriteResult::wrote(AXWriteVerdict::confirmed(Signal::characterCount)), LogLevel::info,
       "AX insertion confirmed via characterCount in com.example.editor", InsertionOutcome::inserted()},
      {AXWriteResult::wrote(AXWriteVerdict::unconfirmed(Gap::caretMovedOnly)), LogLevel::notice,
       "AX insertion unconfirmed (caretMovedOnly) in com.example.editor — treated as inserted",
       InsertionOutcome::inserted()},
      {AXWriteResult::wrote(AXWriteVerdict::contradicted()), LogLevel::notice,
       "AX insertion contradicted in com.example.editor — falling through to clipboard",
       InsertionOutcome::failedVerification()},
      {AXWriteResult::notAttempted(AXWriteSkipReason::comboBoxRole), LogLevel::notice,
       "AX insertion not attempted (comboBoxRole) in com.example.editor", InsertionOutcome::notApplicable("comboBoxRole")},
      {AXWriteResult::setFailed(-25200), LogLevel::notice, "AX set failed (-25200) in com.example.editor",
       InsertionOutcome::notApplicable("AX set failed (-25200)")},
  };
  // New executors, writer and log per row, so that no queued work or log line of an earlier row
  // can satisfy a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScopedLogCapture log;
    ManualExecutor caller("caller");
    ManualExecutor blocking("blocking");
    ScriptedWriter writer(c.result);
    AccessibilityInsertionStrategy strategy(writer, blocking);
    auto task = launch(caller, strategy.insert("hello", FrontmostApplication{"com.example.editor", 7}));
    // Running the caller alone gets as far as the handover. The write then runs on the blocking
    // executor, and the caller needs another turn to receive the result.
    caller.runUntilIdle();
    EXPECT_TRUE(writer.texts.empty()) << "the write waits for its own executor";
    blocking.runUntilIdle();
    caller.runUntilIdle();
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.result(), c.outcome);
    EXPECT_EQ(writer.ranOn, &blocking);
    EXPECT_TRUE(log.contains(c.level, c.line));
  }
  ScopedLogCapture log;
  // One executor plays both parts here, so a single run carries the task through. Without a
  // frontmost application the log says "unknown" in place of an identifier.
  ManualExecutor executor;
  ScriptedWriter writer(AXWriteResult::notAttempted(AXWriteSkipReason::noFocusedElement));
  AccessibilityInsertionStrategy strategy(writer, executor);
  auto task = launch(executor, strategy.insert("hello", std::nullopt));
  executor.runUntilIdle();
  EXPECT_TRUE(log.contains(LogLevel::notice, "AX insertion not attempted (noFocusedElement) in unknown"));
}

}  // namespace
}  // namespace murmly
