// The trigger keys wired as the composition root wires them, end to end: the scripted keyboard
// drives the real engine, tap controller and recogniser, the real application state and session
// coordinator, with fakes of the capture, transcription, formatting, insertion and history.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/AppState.h"
#include "pipeline/DictationSessionCoordinator.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeAudioCaptureEngine.h"
#include "testsupport/FakeDictationHistory.h"
#include "testsupport/FakeKeyboard.h"
#include "testsupport/FakeTextFormatter.h"
#include "testsupport/FakeTextInserter.h"
#include "testsupport/FakeTranscriber.h"
#include "trigger/FakeSpeechModelReadiness.h"
#include "trigger/TriggerWiring.h"

namespace murmly {
namespace {

using Phase = AppState::Phase;
constexpr std::uint64_t kFnFlag = 0x800000;

class TriggerWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    subscription_ = wireTriggerKeys({appState_, capture_, engine_, handler_, coordinator_, {}});
    engine_->start();
    settle();
    ASSERT_TRUE(keyboard_.hasLiveTap());
  }
  void TearDown() override { engine_->stop(); }

  void settle() {
    for (int i = 0; i < 4; ++i) {
      tap_.runUntilIdle();
      main_.runUntilIdle();
    }
  }
  void after(double s) {
    tap_.advanceBy(seconds(s));
    settle();
  }
  void fn(bool down) {
    keyboard_.flagsDown = down ? kFnFlag : 0;
    keyboard_.flagsChanged(63, keyboard_.flagsDown);
    settle();
  }
  // A full hold-to-talk press whose dictation then waits in transcription.
  void holdAndRelease() {
    fn(true);
    after(1.0);
    fn(false);
  }

  ScopedLogCapture logs_;
  ManualExecutor main_{"main"};
  ManualExecutor tap_{"tap"};
  testing::FakeKeyboard keyboard_;
  NoSecureInput secureInput_;
  AppState appState_{main_};
  testing::FakeAudioCaptureEngine capture_;
  testing::FakeTranscriber transcriber_;
  testing::FakeTextFormatter formatter_;
  testing::FakeTextInserter inserter_;
  testing::FakeDictationHistory history_;
  std::shared_ptr<DictationSessionCoordinator> coordinator_ = std::make_shared<DictationSessionCoordinator>(
      main_, appState_, capture_, transcriber_, formatter_, inserter_, &history_, std::nullopt, &main_);
  testing::FakeSpeechModelReadiness store_;
  std::shared_ptr<TriggerEffectHandler> handler_ = std::make_shared<TriggerEffectHandler>(appState_, store_, *coordinator_);
  std::shared_ptr<TriggerKeyEngine> engine_ = TriggerKeyEngine::create(
      {}, {main_, keyboard_, secureInput_, [this] { return std::make_shared<testing::ManualTapThread>(tap_); }});
  Subscription subscription_;
};

TEST_F(TriggerWiringTest, HoldRecordsAndReleaseInsertsTheText) {
  fn(true);
  EXPECT_EQ(appState_.phase(), Phase::recording(false));
  after(1.0);
  fn(false);
  EXPECT_EQ(appState_.phase(), Phase::idle());
  EXPECT_EQ(inserter_.texts, std::vector<std::string>{"Hello world."});
  ASSERT_EQ(history_.entries.size(), 1u);
  EXPECT_EQ(history_.entries[0].inserted, true);
}

TEST_F(TriggerWiringTest, DoubleTapRecordsHandsFreeUntilTheNextTap) {
  fn(true);
  after(0.1);
  fn(false);
  after(0.1);
  fn(true);
  EXPECT_EQ(appState_.phase(), Phase::recording(true));
  fn(false);
  after(5.0);
  EXPECT_EQ(appState_.phase(), Phase::recording(true));
  fn(true);
  EXPECT_EQ(appState_.phase(), Phase::idle());
  EXPECT_EQ(inserter_.texts, std::vector<std::string>{"Hello world."});
}

TEST_F(TriggerWiringTest, EscapeDuringProcessingCancelsAndNothingIsInserted) {
  transcriber_.transcripts.hold();
  holdAndRelease();
  EXPECT_EQ(appState_.phase(), Phase::processing());
  EXPECT_EQ(keyboard_.keyDown(53), TapAnswer::swallow);
  settle();
  EXPECT_EQ(appState_.phase(), Phase::idle());
  transcriber_.transcripts.answerNext(RawTranscript{"late words", 0.9f, 1.0, 10});
  settle();
  EXPECT_TRUE(inserter_.texts.empty());
  EXPECT_TRUE(history_.entries.empty());
}

// A trigger refused while a dictation is processed or inserted must not end that dictation:
// neither the quick release nor a key pressed during the refused press.
TEST_F(TriggerWiringTest, ARefusedTriggerLeavesTheDictationInProgressAlone) {
  struct Case {
    const char* name;
    bool holdInsertion;  // refused in inserting (the tap does not know) rather than processing
    bool interruptingKey;
  };
  const Case cases[] = {{"processing, quick tap", false, false},
                        {"processing, other key", false, true},
                        {"inserting, quick tap", true, false},
                        {"inserting, other key", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inserter_.texts.clear();
    history_.entries.clear();
    if (c.holdInsertion) {
      inserter_.answers.hold();
    } else {
      transcriber_.transcripts.hold();
    }
    holdAndRelease();
    after(1.0);
    EXPECT_EQ(appState_.phase(), c.holdInsertion ? Phase::inserting() : Phase::processing());

    fn(true);
    if (c.interruptingKey) keyboard_.keyDown(0);
    after(0.1);
    fn(false);
    after(1.0);
    EXPECT_EQ(appState_.phase(), c.holdInsertion ? Phase::inserting() : Phase::processing());

    if (c.holdInsertion) {
      inserter_.answers.answerNext(true);
      inserter_.answers.answerWith(true);
    } else {
      transcriber_.transcripts.answerNext(RawTranscript{"hello world", 0.9f, 0.5, 12});
      transcriber_.transcripts.answerWith(RawTranscript{"hello world", 0.9f, 0.5, 12});
    }
    settle();
    EXPECT_EQ(appState_.phase(), Phase::idle());
    EXPECT_EQ(inserter_.texts, std::vector<std::string>{"Hello world."});
    ASSERT_EQ(history_.entries.size(), 1u);
    EXPECT_EQ(history_.entries[0].inserted, true);
    after(1.0);
  }
}

TEST_F(TriggerWiringTest, TheOtherCallbacksReachTheApplicationState) {
  // A model that is not ready: refused, error phase, and the refused press leaves no session.
  store_.answer = ModelAvailability::absent();
  fn(true);
  EXPECT_EQ(appState_.phase(), Phase::error(MurmlyError::speechModelNotReady()));
  fn(false);
  after(1.0);
  store_.answer = ModelAvailability::ready();
  fn(true);
  EXPECT_EQ(appState_.phase(), Phase::recording(false)) << "an admitted trigger clears the error";

  // The capture cap ends the recording with its notice.
  capture_.onCapReached()();
  settle();
  EXPECT_EQ(appState_.notice.get(), AppState::Notice::captureCapReached);
  EXPECT_EQ(appState_.phase(), Phase::idle());
  fn(false);

  // A capture error fails the dictation; withdrawn trust is an error; granted trust clears it.
  after(1.0);
  fn(true);
  capture_.onError()(MurmlyError::generic("Audio input route changed mid-recording; session cancelled"));
  EXPECT_EQ(appState_.phase().kind(), Phase::Kind::error);
  fn(false);
  keyboard_.trusted = false;
  main_.advanceBy(seconds(5.0));
  settle();
  EXPECT_EQ(appState_.phase(), Phase::error(MurmlyError::accessibilityRevoked()));
  keyboard_.trusted = true;
  main_.advanceBy(seconds(1.0));
  settle();
  EXPECT_EQ(appState_.phase(), Phase::idle());
  EXPECT_TRUE(keyboard_.hasLiveTap());
  EXPECT_EQ(appState_.isSecureInputActive.get(), false);
  EXPECT_EQ(appState_.secureInputHolderName.get(), std::nullopt);
}

}  // namespace
}  // namespace murmly
