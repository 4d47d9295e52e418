/*
 * Tests whether a requested model switch is applied at once, deferred, or preceded by a download,
 * depending on the dictation phase and on what is installed. The fixture ties the app state, a
 * model store over a fake backend, a transcriber whose activations can be held and the coordinator
 * to one hand-pumped executor. Phase changes reach the coordinator synchronously through a
 * subscription, while activations and downloads need the executor. Tests can therefore check the
 * store right after a transition but must pump before they look at activations.
 */
#include "speech/ModelSwitchCoordinator.h"

#include <gtest/gtest.h>

#include "FakeModelBackend.h"
#include "pipeline/MurmlyError.h"
#include "speech/SpeechModelStore.h"
#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "testsupport/ScriptedCalls.h"

namespace murmly {
namespace {

using Phase = AppState::Phase;
const SpeechModelID kBalanced{"parakeet-v3-int8"};
const SpeechModelID kCompact{"parakeet-v3-int4"};

// Activations wait for the test when held.
class HeldTranscriber final : public Transcribing {
 public:
  testing::ScriptedCalls<int> activations{0};
  std::vector<std::string> activated;
  Task<void> prepare() override { co_return; }
  Task<void> warmUp() override { co_return; }
  Task<RawTranscript> transcribe(std::vector<float>, double) override { co_return RawTranscript{}; }
  Task<void> activate(SpeechModelDescriptor model) override {
    // Noted before the await, so a held activation already counts as started.
    activated.push_back(model.id.rawValue);
    co_await activations.call();
  }
  Task<void> unload() override { co_return; }
};

class ModelSwitchCoordinatorTest : public ::testing::Test {
 protected:
  ModelSwitchCoordinatorTest() {
    // Both models are present by default. A test that needs a download has to take one away and
    // call `refresh` again, or the store would go on with the states it read here.
    backend->installed = {kBalanced.rawValue, kCompact.rawValue};
    store = SpeechModelStore::create(main, backend, SpeechModelDescriptor::catalog(),
                                     SpeechModelSelectionStore(defaults, HardwareProfile{}));
    store->refresh();
    // The coordinator asks for `processing` through this callback, so a test can flip the flag at
    // any time after construction.
    coordinator = ModelSwitchCoordinator::create(appState, store, transcriber, [this] { return processing; }, main);
    // As the composition root wires it: every published phase, before AppState stores it.
    phaseSubscription = appState.subscribePhase([this](const Phase& phase) { coordinator->phaseDidChange(phase); });
    readinessSubscription = appState.asrReadiness.subscribe([this](const ASRReadiness& r) { readiness.push_back(r); });
    // Drops whatever arrived while subscribing, so that `readiness` holds only what the test
    // itself causes.
    readiness.clear();
  }

  // Stops at inserting and leaves the step to idle to the test, because that transition is the
  // moment at which a deferred switch is considered.
  void runDictation() {
    appState.transition(Phase::recording(false));
    appState.transition(Phase::processing());
    appState.transition(Phase::inserting());
  }

  ManualExecutor main;
  AppState appState{main};
  std::shared_ptr<testing::FakeModelBackend> backend = std::make_shared<testing::FakeModelBackend>();
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  std::shared_ptr<SpeechModelStore> store;
  std::shared_ptr<HeldTranscriber> transcriber = std::make_shared<HeldTranscriber>();
  bool processing = false;
  std::shared_ptr<ModelSwitchCoordinator> coordinator;
  Subscription phaseSubscription, readinessSubscription;
  std::vector<ASRReadiness> readiness;
  ScopedLogCapture capture;
};

TEST_F(ModelSwitchCoordinatorTest, AnInstalledModelSwitchesAtOnceWhileIdle) {
  coordinator->requestSwitch(kCompact);
  // The choice is stored and persisted before the executor has run; only the activation waits for
  // the pump. A failure in the activation therefore comes after the choice is already saved.
  EXPECT_EQ(store->activeModel(), kCompact);
  EXPECT_EQ(defaults.stringForKey("speechModel.activeID"), "parakeet-v3-int4");
  EXPECT_EQ(appState.asrReadiness.get(), ASRReadiness::preparing());
  main.runUntilIdle();
  EXPECT_EQ(transcriber->activated, std::vector<std::string>{"parakeet-v3-int4"});
  EXPECT_EQ(readiness, (std::vector<ASRReadiness>{ASRReadiness::preparing(), ASRReadiness::ready()}));
  EXPECT_FALSE(coordinator->isSwitching());
}

TEST_F(ModelSwitchCoordinatorTest, ASwitchDeferredDuringADictationIsAppliedWhenItEnds) {
  appState.transition(Phase::recording(false));
  coordinator->requestSwitch(kCompact);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Switch to Compact deferred until the dictation ends"));
  EXPECT_EQ(coordinator->pending(), kCompact);
  EXPECT_EQ(store->activeModel(), kBalanced);
  // Processing and inserting still belong to the dictation, so the switch has to stay pending
  // through both and not go ahead as soon as recording stops.
  appState.transition(Phase::processing());
  appState.transition(Phase::inserting());
  EXPECT_EQ(store->activeModel(), kBalanced);
  // AppState still holds "inserting" while the idle phase is delivered.
  appState.transition(Phase::idle());
  EXPECT_TRUE(capture.contains(LogLevel::info, "Applying the deferred switch to Compact"));
  EXPECT_EQ(store->activeModel(), kCompact);
  EXPECT_FALSE(coordinator->pending().has_value());
  main.runUntilIdle();
  EXPECT_EQ(transcriber->activated, std::vector<std::string>{"parakeet-v3-int4"});
}

TEST_F(ModelSwitchCoordinatorTest, HeldProcessingWorkKeepsTheSwitchPending) {
  runDictation();
  coordinator->requestSwitch(kCompact);
  // The phase alone does not decide: while this flag is set, reaching idle leaves the switch
  // pending. Clearing the flag later sends no signal, so it takes the new request below to apply
  // the switch.
  processing = true;
  appState.transition(Phase::idle());
  EXPECT_EQ(coordinator->pending(), kCompact);
  processing = false;
  coordinator->requestSwitch(kCompact);  // a new request while idle applies it
  EXPECT_EQ(store->activeModel(), kCompact);
}

TEST_F(ModelSwitchCoordinatorTest, PickingTheActiveModelWithdrawsAPendingSwitch) {
  appState.transition(Phase::recording(false));
  coordinator->requestSwitch(kCompact);
  // The first request was only deferred, so Balanced is still the active model. Asking for it
  // clears the pending switch, and reaching idle then finds nothing to apply.
  coordinator->requestSwitch(kBalanced);
  EXPECT_FALSE(coordinator->pending().has_value());
  appState.transition(Phase::idle());
  EXPECT_EQ(store->activeModel(), kBalanced);
  EXPECT_TRUE(transcriber->activated.empty());
}

TEST_F(ModelSwitchCoordinatorTest, AModelThatIsNotInstalledIsDownloadedThenSwitchedTo) {
  backend->installed = {kBalanced.rawValue};
  store->refresh();
  appState.transition(Phase::recording(false));
  coordinator->requestSwitch(kCompact);
  main.runUntilIdle();
  ASSERT_EQ(backend->downloads.size(), 1u);  // at once, even during the dictation
  // Asking again while the download is running must not start a second one, so the count stays at
  // 1.
  coordinator->requestSwitch(kCompact);
  main.runUntilIdle();
  EXPECT_EQ(backend->downloads.size(), 1u);
  backend->succeed(0);
  main.runUntilIdle();
  // The dictation still runs: the re-request is deferred.
  EXPECT_EQ(coordinator->pending(), kCompact);
  appState.transition(Phase::idle());
  EXPECT_EQ(store->activeModel(), kCompact);
}

TEST_F(ModelSwitchCoordinatorTest, AFinishedDownloadDoesNotOverrideANewerChoice) {
  backend->installed = {kBalanced.rawValue};
  store->refresh();
  coordinator->requestSwitch(kCompact);  // not installed: its download starts
  main.runUntilIdle();
  // Balanced is already active, so this request activates nothing. Its effect is on the download
  // still running for Compact: when that succeeds, it no longer leads to a switch.
  coordinator->requestSwitch(kBalanced);  // the user changes their mind
  backend->succeed(0);
  main.runUntilIdle();
  EXPECT_EQ(store->activeModel(), kBalanced);
  EXPECT_TRUE(transcriber->activated.empty());
  EXPECT_FALSE(coordinator->isDownloadingFor(kCompact));
}

TEST_F(ModelSwitchCoordinatorTest, OnlyTheLatestSwitchReportsItsResult) {
  transcriber->activations.hold();
  coordinator->requestSwitch(kCompact);
  main.runUntilIdle();
  coordinator->requestSwitch(kBalanced);
  main.runUntilIdle();
  // The second switch does not wait for the first, so two activations are open together. The held
  // calls are settled in order: `answerNext` ends Compact's, whose result is dropped, and
  // `failNext` ends Balanced's, whose failure is reported.
  ASSERT_EQ(transcriber->activations.waiting(), 2u);
  transcriber->activations.answerNext(0);  // Compact's activation ends late
  main.runUntilIdle();
  EXPECT_TRUE(capture.contains(LogLevel::info, "A superseded model switch finished; dropping its result"));
  // Reporting ready here would announce a model while the activation of the newer choice is still
  // open.
  EXPECT_EQ(appState.asrReadiness.get(), ASRReadiness::preparing());
  transcriber->activations.failNext(MurmlyError::speechModelUnavailable("bad file"));
  main.runUntilIdle();
  const auto failed = appState.asrReadiness.get();
  EXPECT_EQ(failed.kind(), ASRReadiness::Kind::failed);
  EXPECT_TRUE(capture.contains(LogLevel::error, "Switching to Balanced failed: " + failed.message()));
  // A failed activation does not undo the choice: Balanced stays active and there is no fallback
  // to Compact.
  EXPECT_EQ(store->activeModel(), kBalanced);
}

TEST_F(ModelSwitchCoordinatorTest, UnknownModelsAreIgnored) {
  // The refusal is visible only in the error log. The call does not throw, and the active model
  // stays as it was.
  coordinator->requestSwitch(SpeechModelID{"whisper"});
  EXPECT_TRUE(capture.contains(LogLevel::error, "Ignoring a switch to the unknown model whisper"));
  EXPECT_EQ(store->activeModel(), kBalanced);
}

}  // namespace
}  // namespace murmly
