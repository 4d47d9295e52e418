/*
 * Follows the dictation overlay from application state to panel: which visual state is derived,
 * how long it is held, and how the panel is placed, faded and hidden. A test changes the shared
 * AppState, drains the main executor so that the controller derives its state afresh, then reads
 * the model's state or what the fake panel recorded. The loader delay, the minimum display time,
 * the message timeout and the mouse-button polling run on that executor's virtual clock, so they
 * can be checked to the millisecond. Fades lie outside that clock: a test ends one with
 * finishFade().
 */
#include "ui/DictationHUDController.h"

#include <gtest/gtest.h>

#include "support/ManualExecutor.h"
#include "testsupport/CaseName.h"
#include "ui/FakeHUDWindowSystem.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;
using Kind = HUDVisualState::Kind;
using Tone = HUDVisualState::Tone;

class DictationHUDControllerTest : public ::testing::Test {
 protected:
  DictationHUDControllerTest() { make(true); }

  // The old controller is released before the new one is made, so two of them do not react to the
  // same state and window system at once.
  void make(bool hidesUnderSecureInput) {
    controller.reset();
    // Each button request is recorded as its bool: true for cancel, false for confirm.
    controller = DictationHUDController::create(
        main, app, [this](bool cancel) { requests.push_back(cancel); }, windows, hidesUnderSecureInput);
    settle();
  }

  // Runs what is queued now, without moving virtual time.
  void settle() { main.runUntilIdle(); }
  void advance(Duration by) { main.advanceBy(by); }
  // What the model shows at this moment, which can lag behind the application state while a loader
  // is being held.
  const HUDVisualState& state() { return controller->model().state.get(); }
  // Usable only after something has been shown, since no panel is made while the state is hidden.
  FakeHUDPanel& panel() { return *windows.panel; }

  void recording(bool handsFree = false) {
    app.transition(AppState::Phase::recording(handsFree));
    settle();
  }
  // Processing follows a recording, so one is started first unless the test has already done so.
  void processing() {
    if (!app.phase().isRecording()) recording();
    app.transition(AppState::Phase::processing());
    settle();
  }

  // The order of declaration matters: the controller is built from the members above it and, being
  // last, is destroyed before them.
  ManualExecutor main{"main"};
  AppState app{main};
  FakeHUDWindowSystem windows;
  std::vector<bool> requests;
  std::shared_ptr<DictationHUDController> controller;
};

TEST_F(DictationHUDControllerTest, ShowsNothingAndMakesNoPanelWhileIdle) {
  EXPECT_EQ(state(), HUDVisualState::hidden());
  EXPECT_EQ(windows.panelsMade, 0);
  // Any such change makes the controller derive its state again; as the result is still hidden, no
  // panel may be made for it.
  app.asrReadiness = ASRReadiness::ready();
  settle();
  EXPECT_EQ(windows.panelsMade, 0);
}

TEST_F(DictationHUDControllerTest, RecordingListensAndTheLockKeepsTheWaveform) {
  recording(false);
  EXPECT_EQ(state(), HUDVisualState::listening(false));
  app.micLevel = 1.0F;
  // Two samples at different times with the level at full let the bars rise above their resting
  // height of 0.06, so a reset would be noticeable.
  controller->model().waveform().sample(100.0);
  controller->model().waveform().sample(100.2);
  const auto heights = controller->model().waveform().lastHeights();
  ASSERT_GT(heights.back(), 0.06);
  app.transition(AppState::Phase::recording(true));
  settle();
  EXPECT_EQ(state(), HUDVisualState::listening(true));
  EXPECT_EQ(controller->model().waveform().lastHeights(), heights);  // not reset by the lock

  // A new recording starts from a flat waveform.
  app.transition(AppState::Phase::idle());
  settle();
  recording();
  EXPECT_EQ(controller->model().waveform().lastHeights(), std::vector<double>(24, 0.06));
}

TEST_F(DictationHUDControllerTest, TheLoaderAppearsAfterAQuarterSecondOfProcessing) {
  processing();
  EXPECT_EQ(state(), HUDVisualState::transcribing(false));
  advance(249ms);
  EXPECT_EQ(state(), HUDVisualState::transcribing(false));
  advance(1ms);
  EXPECT_EQ(state(), HUDVisualState::transcribing(true));
}

TEST_F(DictationHUDControllerTest, ProcessingThatEndsWithinAQuarterSecondNeverShowsTheLoader) {
  processing();
  advance(100ms);
  app.transition(AppState::Phase::inserting());
  settle();
  EXPECT_EQ(state(), HUDVisualState::inserting());
  // Runs well past the 250 ms mark, so a loader timer left over from processing would show itself
  // here.
  advance(1s);
  EXPECT_EQ(state(), HUDVisualState::inserting());
}

TEST_F(DictationHUDControllerTest, ALoaderStaysAtLeastFourTenthsOfASecondThenIsDerivedAfresh) {
  processing();
  advance(250ms);  // loader shown at T = 0.25
  ASSERT_EQ(state(), HUDVisualState::transcribing(true));
  advance(100ms);
  // The loader appeared at 0.25 s and it is now 0.35 s, so it has to stay until 0.65 s. The 299 ms
  // below reach 0.649 s, and the last millisecond ends the hold.
  app.transition(AppState::Phase::inserting());
  settle();
  EXPECT_EQ(state(), HUDVisualState::transcribing(true));  // held
  // A second change during the hold: when it ends, the inserting state in between is skipped and
  // the idle phase decides.
  app.transition(AppState::Phase::idle());
  settle();
  advance(299ms);
  EXPECT_EQ(state(), HUDVisualState::transcribing(true));
  advance(1ms);
  EXPECT_EQ(state(), HUDVisualState::hidden());  // straight to what the state says now
}

TEST_F(DictationHUDControllerTest, ADownloadOutranksReadinessAndEachFractionIsANewState) {
  // Feeds in download progress as a whole snapshot for the active model and drains, so each call
  // leads to one fresh derivation.
  auto downloading = [this](double fraction) {
    ModelStoreSnapshot snapshot;
    snapshot.activeModel = app.activeModel();
    snapshot.availability = ModelAvailability::downloading(fraction);
    app.applyModelSnapshot(snapshot);
    settle();
  };
  using Progress = HUDVisualState::ProgressKind;
  app.asrReadiness = ASRReadiness::preparing();
  processing();
  EXPECT_EQ(state(), HUDVisualState::preparingModel(Progress::compiling()));
  downloading(0.1);
  EXPECT_EQ(state(), HUDVisualState::preparingModel(Progress::compiling()));  // within the dwell
  // The compiling state has been up since processing began, so its 0.4 s end here and the waiting
  // fraction of 0.1 takes its place.
  advance(400ms);
  EXPECT_EQ(state(), HUDVisualState::preparingModel(Progress::downloading(0.1)));
  downloading(0.2);  // past the first 0.4 s: every fraction is applied at once
  EXPECT_EQ(state(), HUDVisualState::preparingModel(Progress::downloading(0.2)));

  ModelStoreSnapshot ready;
  ready.activeModel = app.activeModel();
  ready.availability = ModelAvailability::ready();
  app.applyModelSnapshot(ready);
  // The download's end is not enough by itself: readiness is still preparing, which gave the
  // compiling state at the start of this test.
  app.asrReadiness = ASRReadiness::ready();
  settle();
  EXPECT_EQ(state(), HUDVisualState::transcribing(true));  // processing for over 0.25 s
}

TEST_F(DictationHUDControllerTest, ANoticeShowsItsMessageAndHidesAfterTwoSecondsWhileStillSet) {
  recording();
  app.notice = AppState::Notice::nothingCaptured;
  settle();
  EXPECT_EQ(state(), HUDVisualState::message("Nothing recorded — hold a little longer", Tone::neutral));
  // A refresh that derives the same state restarts no timer.
  advance(1500ms);
  // This refresh comes 1.5 s into the message. The timer still runs out at 2 s; had it been
  // restarted, the message would last until 3.5 s.
  app.asrReadiness = ASRReadiness::ready();
  settle();
  advance(500ms);
  EXPECT_EQ(state(), HUDVisualState::hidden());
  // The timeout hides the overlay but leaves the notice in the application state.
  EXPECT_TRUE(app.notice.get().has_value());
}

// One row of the derivation table: the phase and notice to set, and the exact state, wording and
// tone included, that they must give.
struct DerivationCase {
  const char* name;
  AppState::Phase phase;
  std::optional<AppState::Notice> notice;
  HUDVisualState expected;
};

// Builds on the fixture above, so each row starts with an idle application and a controller of its
// own.
class HUDDerivationTest : public DictationHUDControllerTest, public ::testing::WithParamInterface<DerivationCase> {};

TEST_P(HUDDerivationTest, DerivesTheStateOfTheTable) {
  const DerivationCase& c = GetParam();
  // These two phases are reached through a recording, as in a real dictation; the other rows go
  // there straight from idle.
  if (c.phase.kind() == AppState::Phase::Kind::processing || c.phase.kind() == AppState::Phase::Kind::inserting) {
    recording();
    app.transition(AppState::Phase::processing());
  }
  app.transition(c.phase);
  // Set before the drain, so the state compared below takes both the phase and the notice into
  // account.
  app.notice = c.notice;
  settle();
  EXPECT_EQ(state(), c.expected) << state().description();
}

// Notices are neutral. Among the errors, a missing permission or a model not yet downloaded is a
// warning, while a failure is shown as an error. A generic error shows its own text, whereas the
// detail of an unavailable model or a failed transcription is kept out of the message.
INSTANTIATE_TEST_SUITE_P(
    Table, HUDDerivationTest,
    ::testing::Values(
        DerivationCase{"NothingHeard", AppState::Phase::idle(), AppState::Notice::nothingHeard,
                       HUDVisualState::message("Nothing heard — no words in that recording", Tone::neutral)},
        DerivationCase{"CapReachedOutranksProcessing", AppState::Phase::processing(),
                       AppState::Notice::captureCapReached,
                       HUDVisualState::message("Stopped at the 5-minute recording limit", Tone::neutral)},
        DerivationCase{"GenericShowsItsOwnText", AppState::Phase::error(MurmlyError::generic("Disk full")),
                       std::nullopt, HUDVisualState::message("Disk full", Tone::error)},
        DerivationCase{"ModelUnavailableHidesItsDetail",
                       AppState::Phase::error(MurmlyError::speechModelUnavailable("detail")), std::nullopt,
                       HUDVisualState::message("The speech model could not be loaded", Tone::error)},
        DerivationCase{"TranscriptionFailed", AppState::Phase::error(MurmlyError::transcriptionFailed("x")),
                       std::nullopt, HUDVisualState::message("Transcription failed", Tone::error)},
        DerivationCase{"AccessibilityRevoked", AppState::Phase::error(MurmlyError::accessibilityRevoked()),
                       std::nullopt, HUDVisualState::message("Accessibility permission needed", Tone::warning)},
        DerivationCase{"TapUnhealthy", AppState::Phase::error(MurmlyError::eventTapUnhealthy()), std::nullopt,
                       HUDVisualState::message("The Trigger Key stopped working", Tone::error)},
        DerivationCase{"MicrophoneDenied", AppState::Phase::error(MurmlyError::microphoneDenied()), std::nullopt,
                       HUDVisualState::message("Microphone access denied", Tone::warning)},
        DerivationCase{"ModelNotReady", AppState::Phase::error(MurmlyError::speechModelNotReady()), std::nullopt,
                       HUDVisualState::message("Speech model not downloaded", Tone::warning)},
        DerivationCase{"Inserting", AppState::Phase::inserting(), std::nullopt, HUDVisualState::inserting()}),
    CaseName());

TEST_F(DictationHUDControllerTest, SecureInputHidesWhateverTheStateAndTheStateReturnsAfterIt) {
  recording();
  app.isSecureInputActive = true;
  settle();
  EXPECT_EQ(state(), HUDVisualState::hidden());
  // A notice that arrives under secure input must not bring the overlay back either.
  app.notice = AppState::Notice::nothingHeard;
  settle();
  EXPECT_EQ(state(), HUDVisualState::hidden());
  // Without clearing the notice, its message would be a candidate for display once secure input
  // ends, and the return to listening could not be checked.
  app.notice = std::nullopt;
  app.isSecureInputActive = false;
  settle();
  EXPECT_EQ(state(), HUDVisualState::listening(false));
}

TEST_F(DictationHUDControllerTest, SecureInputIsShownWhenTheControllerDoesNotHideUnderIt) {
  make(false);
  app.isSecureInputActive = true;
  recording();
  EXPECT_EQ(state(), HUDVisualState::listening(false));
}

TEST_F(DictationHUDControllerTest, DismissHidesUntilALaterRefreshDerivesAVisibleState) {
  app.transition(AppState::Phase::error(MurmlyError::microphoneDenied()));
  settle();
  ASSERT_EQ(state().kind(), Kind::message);
  // Takes effect within the call, with no drain needed. The error phase itself stays, which is why
  // the later refresh shows the message again.
  windows.actions.onDismiss();
  EXPECT_EQ(state(), HUDVisualState::hidden());
  panel().finishFade();
  EXPECT_FALSE(panel().visible);
  app.asrReadiness = ASRReadiness::ready();  // any change refreshes
  settle();
  EXPECT_EQ(state().kind(), Kind::message);
  EXPECT_TRUE(panel().visible);
}

TEST_F(DictationHUDControllerTest, TheButtonsAskTheEventTapAndNothingOnceTheControllerIsGone) {
  recording();
  windows.actions.onCancel();
  windows.actions.onConfirm();
  EXPECT_EQ(requests, (std::vector<bool>{true, false}));
  // The copied callbacks outlive the controller, as a window's buttons might, so they must cope
  // with its absence.
  auto actions = windows.actions;
  controller.reset();
  actions.onCancel();
  actions.onDismiss();
  settle();
  // Gives any timer the controller may have left behind the time to fire.
  advance(5s);
  EXPECT_EQ(requests.size(), 2u);
}

// --- Presentation -------------------------------------------------------------------------

TEST_F(DictationHUDControllerTest, TheFirstShowFadesInAtTheBottomCentreOfTheMainScreen) {
  recording();
  ASSERT_EQ(windows.panelsMade, 1);
  EXPECT_TRUE(panel().visible);
  // The panel is 260 wide and centred: (1280 - 260) / 2 = 510. It stands 40 above the bottom edge.
  EXPECT_EQ(panel().frame, (HUDRect{510, 40, 260, 44}));
  ASSERT_EQ(panel().fades.size(), 1u);
  EXPECT_EQ(panel().fades[0].alpha, 1);
  EXPECT_EQ(panel().fades[0].duration, 140ms);
  EXPECT_EQ(panel().fades[0].curve, HUDFadeCurve::easeOut);

  // Visible already: placed again, no second fade, full opacity.
  panel().finishFade();
  app.transition(AppState::Phase::recording(true));
  settle();
  EXPECT_EQ(panel().fades.size(), 1u);
  EXPECT_EQ(panel().alphaValue, 1);
  EXPECT_EQ(windows.panelsMade, 1);
}

TEST_F(DictationHUDControllerTest, ReduceMotionShowsAndHidesAtOnce) {
  windows.reduce = true;
  // The setting is changed first and announced second, because the announcement is what makes the
  // controller take up the new value.
  windows.reduceMotionChanged();
  EXPECT_TRUE(controller->model().reduceMotion.get());
  recording();
  EXPECT_TRUE(panel().fades.empty());
  EXPECT_EQ(panel().alphaValue, 1);
  app.transition(AppState::Phase::idle());
  settle();
  EXPECT_FALSE(panel().visible);
  EXPECT_TRUE(panel().fades.empty());
}

TEST_F(DictationHUDControllerTest, AHideWaitsForTheMouseButtonByPollingAndAShowCancelsIt) {
  recording();
  panel().finishFade();
  windows.buttonPressed = true;
  app.transition(AppState::Phase::idle());
  settle();  // returns: the wait is a timer, not a job that re-queues itself
  EXPECT_TRUE(controller->isHidePending());
  EXPECT_TRUE(panel().visible);
  // Several polls pass with the button still down, and each one must leave the panel up.
  advance(DictationHUDController::kPendingHidePoll * 3);
  EXPECT_TRUE(panel().visible);
  windows.buttonPressed = false;
  // The first poll after the release ends the wait, and only then does the fade-out begin.
  advance(DictationHUDController::kPendingHidePoll);
  EXPECT_FALSE(controller->isHidePending());
  ASSERT_TRUE(panel().isFading());
  EXPECT_EQ(panel().fades.back().duration, 110ms);
  EXPECT_EQ(panel().fades.back().curve, HUDFadeCurve::easeIn);
  panel().finishFade();
  EXPECT_FALSE(panel().visible);

  // A show before the release abandons the pending hide.
  recording();
  panel().finishFade();
  windows.buttonPressed = true;
  app.transition(AppState::Phase::idle());
  settle();
  ASSERT_TRUE(controller->isHidePending());
  recording();
  EXPECT_FALSE(controller->isHidePending());
  // The release would have let the earlier hide go ahead; as the new recording dropped it, the
  // panel must stay.
  windows.buttonPressed = false;
  advance(1s);
  EXPECT_TRUE(panel().visible);
}

TEST_F(DictationHUDControllerTest, AShowDuringAFadeOutLeavesThePanelAtFullOpacity) {
  recording();
  panel().finishFade();
  app.transition(AppState::Phase::idle());
  settle();
  ASSERT_TRUE(panel().isFading());
  // The show arrives while the fade-out is still running. When the fade finishes, it must not take
  // the panel away or leave it partly transparent.
  recording();
  panel().finishFade();
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(panel().alphaValue, 1);
}

TEST_F(DictationHUDControllerTest, TerminationHidesAtOnceEvenUnderAPressedButton) {
  recording();
  panel().finishFade();
  app.transition(AppState::Phase::idle());
  settle();
  ASSERT_TRUE(panel().isFading());  // a fade-out in flight
  windows.buttonPressed = true;
  // The true argument asks for an immediate hide, which skips both the fade and the wait for the
  // mouse button.
  controller->hide(true);
  EXPECT_FALSE(panel().visible);
  EXPECT_EQ(panel().alphaValue, 0);
  // The superseded fade's completion does not bring the panel back.
  panel().finishFade();
  EXPECT_FALSE(panel().visible);
  EXPECT_EQ(panel().alphaValue, 0);
}

TEST_F(DictationHUDControllerTest, WithoutAMainScreenThePanelGoesToTheScreenUnderThePointer) {
  windows.main = std::nullopt;
  windows.allScreens = {HUDScreen{{0, 0, 1280, 800}, {0, 0, 1280, 800}},
                        HUDScreen{{1280, 0, 1000, 600}, {1280, 20, 1000, 580}}};
  // The x of 1500 lies on the second screen, which spans 1280 to 2280.
  windows.mouse = {1500, 300};
  recording();
  // Centred on that screen: 1280 + (1000 - 260) / 2 = 1650. The y is 20 + 40 = 60, measured from
  // the visible frame, which starts at 20, and not from the full frame, which starts at 0.
  EXPECT_EQ(panel().frame, (HUDRect{1650, 60, 260, 44}));
}

TEST_F(DictationHUDControllerTest, ScreenAndSpaceChangesMoveAVisiblePanel) {
  recording();
  windows.main = HUDScreen{{0, 0, 800, 600}, {0, 0, 800, 600}};
  windows.screensChanged();
  // The new screen is 800 wide, so x becomes (800 - 260) / 2 = 270.
  EXPECT_EQ(panel().frame, (HUDRect{270, 40, 260, 44}));
  const int raised = panel().ordersFront;
  // A change of space brings the panel to the front once more, which the counter shows.
  windows.spaceChanged();
  EXPECT_EQ(panel().ordersFront, raised + 1);

  app.transition(AppState::Phase::idle());
  settle();
  panel().finishFade();
  // On this screen a move would give x = (1000 - 260) / 2 = 370, so a frame still at 270 proves
  // that the hidden panel was not touched.
  windows.main = HUDScreen{{0, 0, 1000, 600}, {0, 0, 1000, 600}};
  windows.screensChanged();
  windows.spaceChanged();
  EXPECT_EQ(panel().frame, (HUDRect{270, 40, 260, 44}));  // hidden: left alone
  EXPECT_EQ(panel().ordersFront, raised + 1);
}

TEST(HUDPanelFrame, CentresAndShrinksToTheVisibleFrame) {
  struct Case {
    HUDRect visible;
    HUDRect expected;
  };
  // The second row shows the plain rule with an offset: x = (1440 - 260) / 2 = 590 and y = 24 + 40
  // = 64. In the fourth the height shrinks to 30, and since the margin of 40 would then push the
  // panel out of the frame, y falls back to 0. In the fifth x rounds from 0.5 to 1, and 1 + 260 =
  // 261 just fits.
  const Case cases[] = {
      {{0, 0, 1280, 776}, {510, 40, 260, 44}},
      {{0, 24, 1440, 876}, {590, 64, 260, 44}},
      {{100, 0, 200, 600}, {100, 40, 200, 44}},  // narrower than the panel: at its left edge
      {{0, 0, 800, 30}, {270, 0, 260, 30}},       // lower than the panel and its margin
      {{0, 0, 261, 100}, {1, 40, 260, 44}},       // 0.5 rounds away from zero
      {{-261, 0, 261, 100}, {-261, 40, 260, 44}}, // -260.5 rounds to -261, then fits the frame
  };
  for (const Case& c : cases) {
    const HUDRect frame = hudPanelFrame(c.visible, 260, 44, 40);
    EXPECT_EQ(frame, c.expected) << c.visible.x << "," << c.visible.y << " " << c.visible.width << "x"
                                 << c.visible.height << " -> " << frame.x << "," << frame.y << " " << frame.width
                                 << "x" << frame.height;
  }
}

}  // namespace
}  // namespace murmly
