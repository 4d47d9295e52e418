/*
 * Checks how the trigger handler turns gestures into phase changes and dictation sessions, with
 * the real AppState and session coordinator over fake audio, transcription, formatting and
 * insertion. Handler, coordinator and tests share one AppState, so a phase set by a test is what
 * the handler decides on. Admission also depends on the model store and on the updating_ flag.
 * Session work runs on main_, so tests drain it before they check results that depend on it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/AppState.h"
#include "pipeline/DictationSessionCoordinator.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeAudioCaptureEngine.h"
#include "testsupport/FakeTextFormatter.h"
#include "testsupport/FakeTextInserter.h"
#include "testsupport/FakeTranscriber.h"
#include "trigger/FakeSpeechModelReadiness.h"
#include "trigger/TriggerEffectHandler.h"

namespace murmly {
namespace {

using Phase = AppState::Phase;

class TriggerEffectHandlerTest : public ::testing::Test {
 protected:
  // Puts the state into `phase` the way the pipeline would get there.
  void enter(const Phase& phase) {
    // A recording phase needs a real session behind it, or stopping would have nothing to act on.
    // The session therefore starts in the plain recording phase, and only then does the phase
    // become hands-free if asked.
    if (phase.isRecording()) {
      appState_.transition(Phase::recording(false));
      coordinator_->startSession();
      main_.runUntilIdle();
      if (phase.handsFree()) appState_.transition(phase);
    } else {
      appState_.transition(phase);
    }
    // Drops the log lines of the setup, so a later expectation can match only what the handler
    // caused.
    logs_.clear();
  }
  // Counts over the whole test, not since the last check, so expected values add up: 1, 1 again
  // after a refusal, then 2.
  int starts() const {
    int n = 0;
    for (const auto& call : engine_.calls) n += call == "start" ? 1 : 0;
    return n;
  }

  ScopedLogCapture logs_;
  ManualExecutor main_;
  AppState appState_{main_};
  testing::FakeAudioCaptureEngine engine_;
  testing::FakeTranscriber transcriber_;
  testing::FakeTextFormatter formatter_;
  testing::FakeTextInserter inserter_;
  std::shared_ptr<DictationSessionCoordinator> coordinator_ = std::make_shared<DictationSessionCoordinator>(
      main_, appState_, engine_, transcriber_, formatter_, inserter_, nullptr, std::nullopt, &main_);
  testing::FakeSpeechModelReadiness store_;
  bool updating_ = false;
  // Declared last because it is built from the members above. The lambda reads updating_ at each
  // call, so a test can flip the flag without a new handler.
  TriggerEffectHandler handler_{appState_, store_, *coordinator_, [this] { return updating_; }};
};

TEST_F(TriggerEffectHandlerTest, AdmissionRefusesOrAdmitsByUpdatePhaseAndModel) {
  struct Case {
    const char* name;
    bool updating;
    Phase phase;
    ModelAvailability model;
    bool admitted;
    int refreshes;
    Phase after;
    bool refusalLine;
  };
  const MurmlyError notReady = MurmlyError::speechModelNotReady();
  // The rows fix the order of the checks. An update refuses before the store is refreshed, hence 0
  // refreshes. Next a busy phase refuses without looking at the model: "inserting" has an absent
  // model, yet keeps its phase and logs no refusal. Only from idle or error does the model decide,
  // giving either an error with a log line or admission with an old error cleared to idle.
  const Case cases[] = {
      {"update under way", true, Phase::idle(), ModelAvailability::ready(), false, 0, Phase::idle(), false},
      {"processing", false, Phase::processing(), ModelAvailability::ready(), false, 1, Phase::processing(), false},
      {"inserting", false, Phase::inserting(), ModelAvailability::absent(), false, 1, Phase::inserting(), false},
      {"recording", false, Phase::recording(true), ModelAvailability::ready(), false, 1, Phase::recording(true), false},
      {"model absent", false, Phase::idle(), ModelAvailability::absent(), false, 1, Phase::error(notReady), true},
      {"model absent again", false, Phase::error(notReady), ModelAvailability::absent(), false, 1,
       Phase::error(notReady), true},
      {"error cleared", false, Phase::error(MurmlyError::accessibilityRevoked()), ModelAvailability::ready(), true, 1,
       Phase::idle(), false},
      {"idle, ready", false, Phase::idle(), ModelAvailability::ready(), true, 1, Phase::idle(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one AppState, so each goes back to idle by way of an error, whatever phase
    // the last one left.
    appState_.transition(Phase::error(MurmlyError::generic("reset")));
    appState_.transition(Phase::idle());
    // Processing and inserting are reached in pipeline order, with enter() making the last step.
    if (c.phase.kind() == Phase::Kind::processing || c.phase.kind() == Phase::Kind::inserting) {
      appState_.transition(Phase::recording(false));
      appState_.transition(Phase::processing());
    }
    enter(c.phase);
    updating_ = c.updating;
    store_.answer = c.model;
    store_.refreshes = 0;
    EXPECT_EQ(handler_.admitTrigger(), c.admitted);
    EXPECT_EQ(store_.refreshes, c.refreshes);
    EXPECT_EQ(appState_.phase(), c.after);
    EXPECT_EQ(logs_.contains(LogLevel::notice, "Trigger refused: Speech model: Parakeet Balanced — not downloaded"),
              c.refusalLine);
    // Ends the session that enter() opened for the recording case, so it does not run on into the
    // next one.
    coordinator_->cancelSession();
  }
}

TEST_F(TriggerEffectHandlerTest, TheLockGesture) {
  enter(Phase::recording(false));
  handler_.handleLock();
  EXPECT_EQ(appState_.phase(), Phase::recording(true));
  // Locking again while hands-free must neither leave the phase nor start the engine a second
  // time.
  handler_.handleLock();
  EXPECT_EQ(appState_.phase(), Phase::recording(true));
  EXPECT_EQ(starts(), 1) << "no second session";
  coordinator_->cancelSession();

  // From idle the lock gesture has to pass admission first. A download at 0.42 refuses it, shown
  // as 42 % in the log, and leaves the error phase without a start.
  appState_.transition(Phase::idle());
  store_.answer = ModelAvailability::downloading(0.42);
  handler_.handleLock();
  EXPECT_TRUE(logs_.contains(LogLevel::notice, "Trigger refused: Speech model: Parakeet Balanced — downloading… 42 %"));
  EXPECT_EQ(appState_.phase(), Phase::error(MurmlyError::speechModelNotReady()));
  EXPECT_EQ(starts(), 1);

  // The phase is still the error from the refusal; with the model ready, the same gesture clears
  // it and records hands-free.
  store_.answer = ModelAvailability::ready();
  handler_.handleLock();
  main_.runUntilIdle();
  EXPECT_EQ(appState_.phase(), Phase::recording(true));
  EXPECT_EQ(starts(), 2) << "a hands-free dictation from idle";
  coordinator_->cancelSession();
}

TEST_F(TriggerEffectHandlerTest, TheCaptureCap) {
  appState_.transition(Phase::recording(false));
  appState_.transition(Phase::processing());
  // The cap matters only during a recording. In processing, and below in idle, it leaves the phase
  // as it is.
  handler_.handleCapReached();
  EXPECT_EQ(appState_.phase(), Phase::processing());
  EXPECT_EQ(appState_.notice.get(), std::nullopt);
  appState_.transition(Phase::idle());
  handler_.handleCapReached();
  EXPECT_EQ(appState_.phase(), Phase::idle());

  enter(Phase::recording(true));
  // Reaching the cap stops the session instead of cancelling it: the notice and the engine stop
  // come at once, and the text is still inserted once main_ is drained.
  handler_.handleCapReached();
  EXPECT_EQ(appState_.notice.get(), AppState::Notice::captureCapReached);
  EXPECT_EQ(engine_.calls.back(), "stop");
  main_.runUntilIdle();
  EXPECT_EQ(inserter_.texts, std::vector<std::string>{"Hello world."});
}

}  // namespace
}  // namespace murmly
