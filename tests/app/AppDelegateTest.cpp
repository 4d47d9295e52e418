// The composition root's graph on fakes of the desktop: the scripted keyboard drives the real
// trigger engine, admission, session coordinator, editor (rules only), history store, insertion
// graph and HUD controller, with a fake capture engine, transcriber and model store.

#include "app/AppDelegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "formatting/LocalEditingGenerating.h"
#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "support/SerialQueue.h"
#include "testsupport/FakeAudioCaptureEngine.h"
#include "testsupport/FakeEventPoster.h"
#include "testsupport/FakeFocusedTextElement.h"
#include "testsupport/FakeInsertionAdapters.h"
#include "testsupport/FakeKeyboard.h"
#include "testsupport/FakePasteboard.h"
#include "testsupport/FakeStatusBar.h"
#include "testsupport/FakeTranscriber.h"
#include "testsupport/TemporaryDirectory.h"
#include "audio/FakeAudioSystem.h"
#include "ui/FakeHUDWindowSystem.h"
#include "ui/TestApplication.h"

namespace murmly {
namespace {

using Phase = AppState::Phase;
using namespace std::chrono_literals;
constexpr std::uint64_t kFnFlag = 0x800000;

// One log of what the graph's ends were asked, in order, across the fakes.
struct CallLog {
  std::vector<std::string> calls;
};

// The capture engine as the delegate sees it, noting each call together with what the rest of
// the graph looked like at that moment.
class ObservedCapture final : public AudioCapturing {
 public:
  ObservedCapture(CallLog& log, testing::FakeKeyboard& keyboard) : log_(log), keyboard_(keyboard) {}
  testing::FakeAudioCaptureEngine fake;
  // note() calls this unconditionally, so it starts as a working function instead of an empty one,
  // which would throw. make() replaces it with a look at the HUD panel.
  std::function<bool()> hudVisible = [] { return false; };

  AsyncStream<AudioChunk> chunks() const override { return fake.chunks(); }
  const CapReachedHandler& onCapReached() const override { return fake.onCapReached(); }
  void setOnCapReached(CapReachedHandler handler) override { fake.setOnCapReached(std::move(handler)); }
  const ErrorHandler& onError() const override { return fake.onError(); }
  void setOnError(ErrorHandler handler) override { fake.setOnError(std::move(handler)); }
  // Not a coroutine itself, so the note is taken at the moment of the call, before the fake's task
  // is awaited.
  Task<void> startRecording() override {
    note("start");
    return fake.startRecording();
  }
  RecordedAudio stopRecording() override {
    note("stop");
    return fake.stopRecording();
  }
  void cancelRecording() override {
    note("cancel");
    fake.cancelRecording();
  }
  void shutdown() override {
    note("shutdown");
    fake.shutdown();
  }

 private:
  // Adds the state of the tap and the HUD to the call's name, as in "start (tap live, HUD shown)".
  // Comparing these strings checks the order of the calls and what was still running at each one.
  void note(const std::string& call) {
    log_.calls.push_back(call + (keyboard_.hasLiveTap() ? " (tap live" : " (tap stopped") +
                         (hudVisible() ? ", HUD shown)" : ", HUD hidden)"));
  }
  CallLog& log_;
  testing::FakeKeyboard& keyboard_;
};

// A store whose balanced model is always the active one. Its commands do nothing; a test sets
// `available` before launching and reports changes by calling the stored didChange() handler
// itself.
class FakeModelStore final : public ModelStoring {
 public:
  ModelAvailability available = ModelAvailability::ready();
  int refreshes = 0;

  SpeechModelID activeModel() const override { return SpeechModelDescriptor::balanced().id; }
  ModelInventory inventory() const override { return {}; }
  ModelAvailability availability() const override { return available; }
  const ChangeHandler& didChange() const override { return didChange_; }
  void setDidChange(ChangeHandler handler) override { didChange_ = std::move(handler); }
  void refresh() override { ++refreshes; }
  Task<void> redownload() override { co_return; }
  Task<void> download(SpeechModelID) override { co_return; }
  Task<void> deleteModel(SpeechModelID) override { co_return; }
  void select(SpeechModelID) override {}
  std::int64_t diskUsageBytes() const override { return 0; }

 private:
  ChangeHandler didChange_;
};

// A transcriber whose activation fails.
class FailingActivation final : public Transcribing {
 public:
  Task<void> prepare() override { co_return; }
  Task<void> warmUp() override { co_return; }
  Task<RawTranscript> transcribe(std::vector<float>, double) override { co_return RawTranscript{}; }
  Task<void> activate(SpeechModelDescriptor) override {
    throw std::runtime_error("The model folder is incomplete");
    // Never reached, but it makes this function a coroutine, so the exception goes to the task's
    // promise instead of leaving the call directly.
    co_return;
  }
  Task<void> unload() override { co_return; }
};

// A transcriber whose activation blocks the worker thread it runs on until the test opens the gate.
class GatedActivation final : public Transcribing {
 public:
  // A promise can be fulfilled only once, so each activation that is to be gated needs a new
  // transcriber. `open` must stay declared before `gate`, whose initializer takes the future from
  // it.
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> activations{0};

  Task<void> prepare() override { co_return; }
  Task<void> warmUp() override { co_return; }
  Task<RawTranscript> transcribe(std::vector<float>, double) override { co_return RawTranscript{}; }
  Task<void> activate(SpeechModelDescriptor) override {
    gate.wait();
    // Counted only after the gate has opened, so a count of 1 tells the test that the worker got
    // past the wait. Atomic because the worker writes it while the main thread reads it.
    ++activations;
    co_return;
  }
  Task<void> unload() override { co_return; }
};

// Local editing stays off in these tests: the backend is never asked.
class UnusedEditingBackend final : public LocalEditingGenerating {
 public:
  Task<void> load(std::filesystem::path) override { co_return; }
  Task<void> unload() override { co_return; }
  Task<std::string> generate(std::string text) override { co_return text; }
};

// Holds the fakes and the delegate built on them. Work on main_ and tap_ runs when a test drives
// them through settle() or after(), which keeps the timing repeatable. Members are destroyed in
// reverse order, so delegate_ stays last: it goes first, while the fakes and executors it refers
// to still exist.
class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override { frontmost_.set(FrontmostApplication{"org.example.Notes", 500}); }
  void TearDown() override {
    // The order matters: terminate while the graph is whole, let the work this queued run while
    // the delegate still exists, then destroy it. Tests that have already reset the delegate skip
    // the first step.
    if (delegate_) delegate_->terminate();
    settle();
    delegate_.reset();
  }

  // Builds the delegate without launching it. With no arguments it uses the shared fake
  // transcriber and lets main_ serve as the worker executor too, so everything runs on the test's
  // thread. A second call in one test destroys the earlier delegate only after the new one is
  // built, so the earlier one should be terminated first.
  void make(std::shared_ptr<Transcribing> transcriber = nullptr, Executor* workers = nullptr) {
    if (!transcriber) transcriber = transcriber_;
    AppComponents components;
    components.triggerKeyEngine = TriggerKeyEngine::create(
        {}, {main_, keyboard_, secureInput_, [this] { return std::make_shared<testing::ManualTapThread>(tap_); }});
    components.audioCaptureEngine = capture_;
    components.transcriber = std::move(transcriber);
    LocalTextEditor::Environment environment;
    environment.workers = &main_;
    components.textEditor = LocalTextEditor::make(
        main_, defaults_, std::make_shared<UnusedEditingBackend>(), directory_.path() / "editing",
        [](const std::filesystem::path&) { return false; }, [](std::filesystem::path) -> Task<void> { co_return; },
        20s, environment);
    components.historyStore = std::make_shared<DictationHistoryStore>(directory_.path() / "history.json", defaults_);
    components.modelStore = store_;
    // updates_ and settingsPlatform_ are read here, so a test has to set them before calling
    // make(). One fake clipboard fills two of the adapter places, so both work on the same
    // contents, and the quit callback only counts.
    delegate_ = std::make_unique<AppDelegate>(
        AppServices{main_, workers ? *workers : main_, defaults_,
                    InsertionAdapters{secureInputChecker_, degradedPasteboard_, notifier_, frontmost_, clipboard_,
                                      clipboard_, scheduler_, pastePoster_, keystrokePoster_, elements_},
                    windows_, statusBar_, [this] { ++quits_; }, updates_, settingsPlatform_},
        std::move(components));
    // Looks the panel up at each call, because there may be none yet when the graph is built.
    capture_->hudVisible = [this] { return windows_.panel != nullptr && windows_.panel->visible; };
  }

  // The tap and main executors hand work to each other, so running each once is not enough: what
  // main posts to the tap waits for the next round. Six rounds let such a chain finish while
  // keeping the exchange bounded.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      tap_.runUntilIdle();
      main_.runUntilIdle();
    }
  }
  // Moves both executors' time by the same amount, so that time on the key side and time on the
  // main side stay in step, then settles whatever came due.
  void after(Duration d) {
    tap_.advanceBy(d);
    main_.advanceBy(d);
    settle();
  }
  void fn(bool down) {
    // The keyboard's own state changes before the event is sent, and the event carries the same
    // flags, so the engine finds the two in agreement whichever it consults.
    keyboard_.flagsDown = down ? kFnFlag : 0;
    keyboard_.flagsChanged(63, keyboard_.flagsDown);
    settle();
  }
  // Usable only after launch(), as appState() is null before it.
  const Phase& phase() { return delegate_->appState()->phase(); }

  ScopedLogCapture logs_;
  ManualExecutor main_{"main"};
  ManualExecutor tap_{"tap"};
  testing::TemporaryDirectory directory_;
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  testing::FakeKeyboard keyboard_;
  NoSecureInput secureInput_;
  CallLog log_;
  std::shared_ptr<ObservedCapture> capture_ = std::make_shared<ObservedCapture>(log_, keyboard_);
  std::shared_ptr<testing::FakeTranscriber> transcriber_ = std::make_shared<testing::FakeTranscriber>();
  std::shared_ptr<FakeModelStore> store_ = std::make_shared<FakeModelStore>();
  testing::FakeSecureInputChecker secureInputChecker_;
  testing::FakePasteboard degradedPasteboard_;
  testing::FakeDegradedPathNotifier notifier_;
  testing::FakeFrontmostApplicationProvider frontmost_;
  testing::FakePasteboard clipboard_;
  testing::VirtualTimeScheduler scheduler_{main_};
  testing::FakeEventPoster pastePoster_{main_.clock()};
  testing::FakeEventPoster keystrokePoster_{main_.clock()};
  testing::FakeAXFocusedTextElementProvider elements_;
  FakeHUDWindowSystem windows_;
  testing::FakeStatusBar statusBar_;
  int quits_ = 0;
  UpdateServices updates_;
  const SettingsPlatform* settingsPlatform_ = nullptr;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(AppDelegateTest, LaunchActivatesTheReadyModelAndStartsTheTriggerKeysLast) {
  make();
  delegate_->launch();
  // Read before settle(), while the activation has not yet completed on main_. The trigger keys
  // are already started at this point, so they do not wait for the model to be ready.
  EXPECT_EQ(delegate_->appState()->asrReadiness.get(), ASRReadiness::preparing());
  EXPECT_TRUE(delegate_->components().triggerKeyEngine->isStarted());
  settle();
  EXPECT_EQ(delegate_->appState()->asrReadiness.get(), ASRReadiness::ready());
  EXPECT_EQ(transcriber_->activatedModels, std::vector<std::string>{SpeechModelDescriptor::balanced().id.rawValue});
  EXPECT_TRUE(keyboard_.hasLiveTap());
  // A lower bound, since the exact number of refreshes during launch is not part of what is
  // tested.
  EXPECT_GE(store_->refreshes, 1);
  // The default hold minimum is below the audio start's 95th percentile.
  EXPECT_TRUE(logs_.containsFragment(LogLevel::error, "holdMinimum (250 ms)"));
  EXPECT_TRUE(logs_.containsFragment(LogLevel::info, SpeechModelDescriptor::balanced().storage.repoFolder));
  // The history window is ready to open (its widgets are made on first show).
  EXPECT_NE(delegate_->historyWindow(), nullptr);
  EXPECT_EQ(phase(), Phase::idle());
}

TEST_F(AppDelegateTest, ReadinessFollowsTheModelAtLaunch) {
  {
    SCOPED_TRACE("not downloaded: no activation");
    store_->available = ModelAvailability::absent();
    make();
    delegate_->launch();
    settle();
    EXPECT_EQ(delegate_->appState()->asrReadiness.get(), ASRReadiness::unknown());
    EXPECT_TRUE(transcriber_->activatedModels.empty());
    // The next block builds a second delegate on the same fakes, so this one lets go of them
    // first.
    delegate_->terminate();
  }
  {
    SCOPED_TRACE("downloaded but failing to load");
    store_->available = ModelAvailability::ready();
    // The text of the thrown exception is expected unchanged in both the readiness state and the
    // log line.
    make(std::make_shared<FailingActivation>());
    delegate_->launch();
    settle();
    EXPECT_EQ(delegate_->appState()->asrReadiness.get(), ASRReadiness::failed("The model folder is incomplete"));
    EXPECT_TRUE(logs_.contains(LogLevel::error, "Speech model preparation failed: The model folder is incomplete"));
  }
}

// The activation runs on a worker thread and reports on main; a delegate gone before it ends is
// not touched by the late completion.
TEST_F(AppDelegateTest, ActivationOnAWorkerThreadReportsOnMainOrNotAtAll) {
  // A real thread, unlike the manual executors. The queue is local to the test and the delegate
  // refers to it, so each round destroys its delegate before the queue can go out of scope.
  SerialQueue workers("murmly.test.workers", QueuePriority::utility);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Even rounds let the activation finish under a living delegate, odd rounds destroy the
    // delegate first: ten of each, repeated because the threads may interleave differently every
    // time.
    const bool quitFirst = round % 2 == 1;
    auto transcriber = std::make_shared<GatedActivation>();
    make(transcriber, &workers);
    delegate_->launch();
    // The gate is still closed, so the state cannot have moved on to ready, however fast the
    // worker is.
    EXPECT_EQ(delegate_->appState()->asrReadiness.get(), ASRReadiness::preparing());
    if (quitFirst) {
      delegate_->terminate();
      delegate_.reset();
    }
    transcriber->open.set_value();
    // Keeps main_ running while it waits for the worker. The test's own shared pointer keeps the
    // transcriber alive here even when the delegate is already gone.
    ASSERT_TRUE(main_.runUntil([&] { return transcriber->activations.load() == 1; }));
    if (quitFirst) {
      // On a serial queue an empty job that has finished means that the jobs before it have
      // finished too. A completion they posted to main_ is therefore queued by now, and settle()
      // runs it with no delegate left.
      workers.postAndWait([] {});
      settle();
      continue;
    }
    // The worker's count can reach 1 before its result arrives on main_, so readiness is waited
    // for instead of being checked once.
    ASSERT_TRUE(main_.runUntil([&] { return delegate_->appState()->asrReadiness.get() == ASRReadiness::ready(); }));
    delegate_->terminate();
    delegate_.reset();
    workers.postAndWait([] {});
    settle();
  }
}

// The updater as the update controller drives it: checks run until the test ends them.
class IdleUpdater final : public SoftwareUpdater {
 public:
  void setUserAgent(std::string) override {}
  bool canCheckForUpdates() const override { return true; }
  void startUpdater() override {}
  void checkForUpdates() override {}
};

TEST_F(AppDelegateTest, NoDictationStartsWhileAnUpdateCheckRuns) {
  // Has to be in place before make(), which hands updates_ to the delegate.
  updates_.makeUpdater = [](UpdaterDelegate&) { return std::make_shared<IdleUpdater>(); };
  updates_.identity = {"com.murmly.app", "1.0.0"};
  make();
  delegate_->launch();
  settle();
  AppUpdateController& updates = *delegate_->updateController();
  // IdleUpdater does nothing when asked to check, so the check stays open until
  // didFinishUpdateCycle() is called below.
  updates.checkForUpdates();
  ASSERT_TRUE(updates.isChecking());
  fn(true);
  EXPECT_EQ(phase(), Phase::idle());
  after(1s);
  // Releases the refused press, so that the fn(true) after the check is a new press and not a key
  // that was held all along.
  fn(false);
  updates.didFinishUpdateCycle(UpdateCheckKind::userInitiated, nullptr);
  after(1s);
  fn(true);
  EXPECT_EQ(phase(), Phase::recording(false));
}

TEST_F(AppDelegateTest, HoldAndReleaseRecordsTranscribesAndInsertsTheText) {
  make();
  delegate_->launch();
  settle();
  fn(true);
  EXPECT_EQ(phase(), Phase::recording(false));
  // The samples are 0.1 but the chunk's level is 0.4. Expecting 0.4 below shows that micLevel
  // takes the level delivered with the chunk and does not work it out from the samples.
  capture_->fake.emit(AudioChunk{std::vector<float>(1600, 0.1f), 0.4f});
  settle();
  EXPECT_FLOAT_EQ(delegate_->appState()->micLevel.get(), 0.4f);
  // Well beyond the default hold minimum of 250 ms, so the release ends a hold and not a short
  // tap.
  after(1s);
  fn(false);
  // Transcription and insertion may wait on timers, so time advances in steps of 50 ms, at most 20
  // of them or one second, stopping early once the phase is idle. The check after the loop fails
  // if that was not enough.
  for (int i = 0; i < 20 && phase() != Phase::idle(); ++i) after(50ms);
  EXPECT_EQ(phase(), Phase::idle());
  // Compares the whole log, so an additional cancel or a second start would fail the test as well.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"start (tap live, HUD shown)", "stop (tap live, HUD shown)"}));
  ASSERT_EQ(transcriber_->requests.size(), 1u);
  // No focused field: the text is pasted through the clipboard, which comes back afterwards.
  EXPECT_FALSE(pastePoster_.events().empty());
  EXPECT_EQ(delegate_->appState()->lastFormattedText.get(), "Hello world");
  const auto& entries = delegate_->components().historyStore->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Hello world");
}

TEST_F(AppDelegateTest, TheHUDsStopButtonEndsTheRecordingThroughTheTap) {
  make();
  delegate_->launch();
  settle();
  // Keeps the transcription pending. Without it settle() could carry the dictation past the
  // processing phase before the test looks at it.
  transcriber_->transcripts.hold();
  fn(true);
  ASSERT_NE(windows_.panel, nullptr);
  // The key is still held down here, so it is the button alone that ends the recording.
  windows_.actions.onConfirm();
  settle();
  EXPECT_EQ(phase(), Phase::processing());
  EXPECT_EQ(log_.calls.back(), "stop (tap live, HUD shown)");
}

TEST_F(AppDelegateTest, QuitDuringARecordingHidesTheHUDStopsTheKeysCancelsAndShutsCaptureDown) {
  make();
  delegate_->launch();
  settle();
  fn(true);
  ASSERT_EQ(phase(), Phase::recording(false));
  delegate_->terminate();
  // There is no settle() before this check: terminate() must have done all of it by the time it
  // returns. The notes show the tap stopped and the HUD hidden before the capture is cancelled,
  // with the shutdown coming last.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"start (tap live, HUD shown)", "cancel (tap stopped, HUD hidden)",
                                                  "shutdown (tap stopped, HUD hidden)"}));
  EXPECT_FALSE(delegate_->components().triggerKeyEngine->isStarted());
  // A key after quitting reaches nothing.
  fn(false);
  fn(true);
  EXPECT_EQ(log_.calls.size(), 3u);
  // A second terminate() must add no calls. TearDown() depends on this, since it terminates a
  // delegate that a test may have terminated already.
  delegate_->terminate();
  EXPECT_EQ(log_.calls.size(), 3u);
}

TEST_F(AppDelegateTest, QuitWithoutLaunchOnlyShutsCaptureDown) {
  make();
  delegate_->terminate();
  // Capture is shut down even though it never started, and there is no cancel because no recording
  // was under way.
  EXPECT_EQ(log_.calls, std::vector<std::string>{"shutdown (tap stopped, HUD hidden)"});
  EXPECT_EQ(delegate_->appState(), nullptr);
  EXPECT_FALSE(delegate_->components().triggerKeyEngine->isStarted());
}

// The status item exists after launch: its menu shows the store's model and the history, quits
// through the loop's owner, and says in the log that the settings window is missing.
TEST_F(AppDelegateTest, LaunchPutsTheStatusItemUpWithAWorkingMenu) {
  make();
  delegate_->launch();
  settle();
  ASSERT_NE(statusBar_.last, nullptr);
  testing::FakeStatusMenu& menu = statusBar_.last->statusMenu;
  EXPECT_NE(menu.find("Speech model: Balanced \u2014 ready"), nullptr);
  EXPECT_NE(menu.find("Trigger Key: Fn"), nullptr);
  // The item stays hidden while the controller has no history window, so seeing it proves that
  // launch supplied one.
  EXPECT_FALSE(menu.item("Dictation History\u2026").hidden);
  // Only raises the counter here; the delegate keeps running until TearDown() terminates it.
  menu.item("Quit Murmly").choose();
  EXPECT_EQ(quits_, 1);
}

class NoLoginItems final : public LoginItemService {
 public:
  LoginItemStatus status() override { return LoginItemStatus::notRegistered; }
  void registerItem() override {}
  void unregisterItem() override {}
  bool openLoginItemsSettings() override { return false; }
};

TEST_F(AppDelegateTest, SettingsOpenFromTheMenuOverTheRunningObjects) {
  (void)testing::testApplication();
  testing::FakeAudioSystem audio;
  NoLoginItems loginItems;
  std::vector<std::string> panes;
  SettingsPlatform platform{audio, keyboard_, loginItems, [&] {
                              panes.push_back("sound");
                              return true;
                            },
                            [&] { panes.push_back("accessibility"); }};
  // Must come before make(), which passes the pointer on to the delegate.
  settingsPlatform_ = &platform;
  make();
  delegate_->launch();
  settle();
  SettingsModel* settings = delegate_->settingsModel();
  ASSERT_NE(settings, nullptr);
  // Compares shared pointers, so the settings must hold the very same history store and not an
  // equal copy.
  EXPECT_EQ(settings->history, delegate_->components().historyStore);
  EXPECT_EQ(settings->trigger.get(), delegate_->components().triggerKeyEngine->configuration());

  // The store's changes reach the settings through the status item.
  ModelInventory inventory;
  inventory.activeModel = SpeechModelDescriptor::balanced().id;
  inventory.states.emplace(inventory.activeModel, ModelInventory::InstallationState::downloading(0.5));
  // Calls the installed handler directly, as a store reporting a change would. The snapshot is
  // expected in the settings right away, without a settle().
  store_->didChange()(ModelStoreSnapshot::of(inventory));
  EXPECT_EQ(settings->snapshot->inventory, inventory);

  fn(true);
  ASSERT_EQ(phase().kind(), Phase::Kind::recording);
  statusBar_.last->statusMenu.item("Settings\u2026").choose();
  // The cast also tells the real controller from UnavailableWindow, which implements the same
  // interface and would give null here.
  auto* controller = dynamic_cast<SettingsWindowController*>(delegate_->settingsWindow());
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->window(), nullptr);  // not during a dictation
  // Ends the dictation through the engine's cancel callback while the key is still down, so the
  // phase returns to idle and the settings may open.
  delegate_->components().triggerKeyEngine->onCancel();
  settle();
  ASSERT_EQ(phase(), Phase::idle());

  statusBar_.last->statusMenu.item("Settings\u2026").choose();
  settle();
  ASSERT_NE(controller->window(), nullptr);
  EXPECT_TRUE(controller->window()->isVisible());
  EXPECT_EQ(controller->window()->windowTitle(), "Murmly Settings");
  settings->openAccessibilitySettings();
  // The exact list also shows that the sound pane was not opened.
  EXPECT_EQ(panes, std::vector<std::string>{"accessibility"});
  // The platform, its fakes and `panes` are locals that the delegate's graph refers to. They are
  // gone before TearDown() runs, so the delegate has to be terminated and destroyed here.
  delegate_->terminate();
  delegate_.reset();
}

}  // namespace
}  // namespace murmly
