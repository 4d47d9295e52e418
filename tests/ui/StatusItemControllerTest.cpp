// The status item on a fake status bar, over the real application state, trigger engine (on a
// scripted keyboard) and editor (with scripted model files), on virtual time.

#include "ui/StatusItemController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "formatting/LocalEditingGenerating.h"
#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "support/UserDefaults.h"
#include "testsupport/CaseName.h"
#include "testsupport/FakeKeyboard.h"
#include "testsupport/FakePasteboard.h"
#include "testsupport/FakeStatusBar.h"
#include "testsupport/FakeTextInserter.h"
#include "testsupport/TemporaryDirectory.h"
#include "ui/FakeModelStore.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;
using Phase = AppState::Phase;
using Lines = std::vector<std::string>;

// Loads and unloads at once and returns text unchanged, so the editor's visible states in these
// tests come from the file check, the download and the verification.
class IdleBackend final : public LocalEditingGenerating {
 public:
  Task<void> load(std::filesystem::path) override { co_return; }
  Task<void> unload() override { co_return; }
  Task<std::string> generate(std::string text) override { co_return text; }
};

// Serves as either window; the one show() counts openings for both interfaces. It starts editable,
// so a test has to switch that off to see a refusal.
struct Presenter final : SettingsWindowPresenting, HistoryWindowPresenting {
  bool editable = true;
  int shown = 0;
  std::vector<ModelStoreSnapshot> snapshots;
  bool canEdit() const override { return editable; }
  void show() override { ++shown; }
  void modelStoreDidChange(const ModelStoreSnapshot& snapshot) override { snapshots.push_back(snapshot); }
};

// make() is called by each test, not by SetUp(), so that a test can first set the inventory, the
// Accessibility grant or the model-file flags that the controller meets when it is created.
class StatusItemControllerTest : public ::testing::Test {
 protected:
  void make() {
    LocalTextEditor::Environment environment;
    // Worker jobs share the main manual executor, which keeps the whole editor on one virtual
    // clock without real threads.
    environment.workers = &main_;
    environment.downloadModel = [this](std::filesystem::path, std::function<void(int)> progress) {
      return fakeDownload(std::move(progress));
    };
    editor_ = LocalTextEditor::make(
        main_, defaults_, std::make_shared<IdleBackend>(), directory_.path() / "editing",
        [this](const std::filesystem::path&) { return editingFilesPresent_; },
        [this](std::filesystem::path) { return fakeVerify(); }, 20s, environment);
    // Quitting and opening the Accessibility settings are only counted. The two callbacks have the
    // same shape and are told apart by position, so swapping them would still compile.
    controller_ = StatusItemController::create(
        main_, state_, inserter_, *engine_, store_, *editor_,
        StatusItemEnvironment{bar_, pasteboard_, [this] { ++quits_; }, [this] { ++accessibilityOpens_; },
                              [this] { return editingFilesPresent_; }});
  }

  // Reports 42 % at once and then waits a virtual minute, which leaves time to inspect the
  // progress or cancel. The failure flag is read after the wait, so it decides the outcome even
  // when set during the download.
  Task<void> fakeDownload(std::function<void(int)> progress) {
    progress(42);
    co_await sleepFor(60s);
    if (downloadFails_) throw std::runtime_error("the hub did not answer");
  }
  // The co_return makes this a coroutine on the successful path as well. The flag is read on each
  // attempt, so a retry can succeed after a failure.
  Task<void> fakeVerify() {
    if (verifyFails_) throw std::runtime_error("checksum mismatch");
    co_return;
  }

  // Valid only after make(), which is when the controller asks the bar for its item.
  testing::FakeStatusItem& icon() { return *bar_.last; }
  testing::FakeStatusMenu& menu() { return bar_.last->statusMenu; }
  // Found by prefix because the rest of the title is the editor's status and keeps changing.
  testing::FakeStatusMenu& editingMenu() { return menu().itemStartingWith("Text Editing: ").openSubmenu(); }
  std::string symbol() { return icon().symbol ? toString(*icon().symbol) : "none"; }
  // Moves the clock and then runs whatever became due, including work which that work posts.
  void after(Duration duration) {
    main_.advanceBy(duration);
    main_.runUntilIdle();
  }

  // Declared first, so that capturing begins before the other members are constructed and ends
  // after they are gone.
  ScopedLogCapture logs_;
  ManualExecutor main_{"main"};
  ManualExecutor tap_{"tap"};
  testing::TemporaryDirectory directory_;
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  testing::FakeKeyboard keyboard_;
  NoSecureInput secureInput_;
  // Initialised from the executor, keyboard and secure-input members, which therefore have to stay
  // declared above it.
  std::shared_ptr<TriggerKeyEngine> engine_ = TriggerKeyEngine::create(
      {}, {main_, keyboard_, secureInput_, [this] { return std::make_shared<testing::ManualTapThread>(tap_); }});
  AppState state_{main_};
  testing::FakeTextInserter inserter_;
  testing::FakeModelStore store_;
  testing::FakePasteboard pasteboard_;
  testing::FakeStatusBar bar_;
  bool editingFilesPresent_ = false;
  bool verifyFails_ = false;
  bool downloadFails_ = false;
  int quits_ = 0;
  int accessibilityOpens_ = 0;
  // The editor and then the controller come last, so they are destroyed in the opposite order,
  // before the state, store, bar and executors they were made with.
  std::shared_ptr<LocalTextEditor> editor_;
  std::shared_ptr<StatusItemController> controller_;
};

TEST_F(StatusItemControllerTest, TheMenuShowsTheStateItIsMadeIn) {
  // Set before make(): no store change is reported here, so the menu has to read the inventory
  // while it is being created.
  store_.inventoryValue.states.insert_or_assign(SpeechModelDescriptor::balanced().id, ModelInventory::InstallationState::installed());
  make();

  EXPECT_EQ(bar_.made, 1);
  EXPECT_EQ(symbol(), "mic");
  EXPECT_EQ(icon().accessibilityDescription, "Idle");
  // lines() leaves hidden items out. The history item is missing here although item() finds it
  // below, because no history window has been set.
  EXPECT_EQ(menu().lines(), (Lines{"Idle [disabled]", "Trigger Key: Fn [disabled]",
                                   "Speech model: Balanced \u2014 ready", "Improve Text (Experimental)",
                                   "Text Editing: Off", "---", "Simulate Dictation",
                                   "Copy Last Transcription [disabled]", "---", "Settings\u2026", "---",
                                   "Quit Murmly"}));
  EXPECT_EQ(menu().item("Settings\u2026").keyEquivalent, ",");
  EXPECT_EQ(menu().item("Quit Murmly").keyEquivalent, "q");
  EXPECT_EQ(menu().item("Dictation History\u2026").keyEquivalent, "y");
  // The store's state reached the application state.
  EXPECT_EQ(state_.modelAvailability(), ModelAvailability::ready());
  EXPECT_EQ(state_.modelInventory(), store_.inventoryValue);
}

// One walk through the phases and its result. The same text is expected as the icon's
// accessibility description and, marked disabled, as the first menu line.
struct PhaseCase {
  const char* name;
  std::vector<Phase> path;
  const char* symbol;
  const char* text;
};

class StatusItemPhaseTest : public StatusItemControllerTest, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(StatusItemPhaseTest, IconAndFirstLineFollowThePhase) {
  make();
  // transition() can refuse a step, so each path spells out the phases in between: hands-free
  // recording is reached through ordinary recording. A refusal stops the test and names the phase.
  for (const Phase& phase : GetParam().path) ASSERT_TRUE(state_.transition(phase)) << phase.logDescription();
  // Nothing has run on the executor since the transition, so the icon must follow the phase at
  // once.
  EXPECT_EQ(symbol(), GetParam().symbol);
  EXPECT_EQ(icon().accessibilityDescription, GetParam().text);
  EXPECT_EQ(menu().lines().front(), std::string(GetParam().text) + " [disabled]");
}

// Both recording forms share one icon, as do processing and inserting, so only the text tells them
// apart. A generic error shows its own message after "Error: ", while the other two have fixed
// wording.
INSTANTIATE_TEST_SUITE_P(
    Phases, StatusItemPhaseTest,
    ::testing::Values(
        PhaseCase{"recording", {Phase::recording(false)}, "mic.fill", "Recording"},
        PhaseCase{"handsFree", {Phase::recording(false), Phase::recording(true)}, "mic.fill", "Recording (hands-free)"},
        PhaseCase{"processing", {Phase::recording(false), Phase::processing()}, "waveform", "Processing"},
        PhaseCase{"inserting",
                  {Phase::recording(false), Phase::processing(), Phase::inserting()},
                  "waveform",
                  "Inserting"},
        PhaseCase{"backToIdle", {Phase::recording(false), Phase::idle()}, "mic", "Idle"},
        PhaseCase{"microphoneDenied",
                  {Phase::error(MurmlyError::microphoneDenied())},
                  "exclamationmark.triangle",
                  "Error: Microphone access denied"},
        PhaseCase{"generic",
                  {Phase::error(MurmlyError::generic("Audio capture failed to start: busy"))},
                  "exclamationmark.triangle",
                  "Error: Audio capture failed to start: busy"},
        PhaseCase{"modelNotReady",
                  {Phase::error(MurmlyError::speechModelNotReady())},
                  "exclamationmark.triangle",
                  "Error: Speech model not downloaded"}),
    CaseName());

TEST_F(StatusItemControllerTest, ANoticeHoldsTheIconForTwoSecondsThenShowsThePhaseOfThatMoment) {
  make();
  // Assigning the notice is enough to change the icon; the executor is needed only for the later
  // clearing.
  state_.notice = AppState::Notice::nothingCaptured;
  EXPECT_EQ(symbol(), "mic.slash");
  EXPECT_EQ(icon().accessibilityDescription, "Nothing recorded \u2014 hold a little longer");

  // The phase moves on underneath; the notice stays.
  state_.transition(Phase::recording(false));
  // Stops 100 ms short of the two seconds, so the next step of 100 ms lands exactly on the limit.
  after(1900ms);
  EXPECT_EQ(symbol(), "mic.slash");
  EXPECT_EQ(menu().lines().front(), "Nothing recorded \u2014 hold a little longer [disabled]");

  after(100ms);
  EXPECT_EQ(state_.notice.get(), std::nullopt);
  // The phase is looked up when the notice ends. One remembered from its start would bring back
  // "mic" for Idle.
  EXPECT_EQ(symbol(), "mic.fill");
  EXPECT_EQ(menu().lines().front(), "Recording [disabled]");
}

TEST_F(StatusItemControllerTest, ASecondNoticeReplacesTheFirstAndIsClearedTwoSecondsAfterIt) {
  make();
  state_.notice = AppState::Notice::nothingHeard;
  EXPECT_EQ(symbol(), "waveform.slash");
  after(1500ms);
  // Comes at 1.5 s, so its own two seconds end at 3.5 s, while the first notice's timer would have
  // ended at 2 s.
  state_.notice = AppState::Notice::captureCapReached;
  EXPECT_EQ(symbol(), "clock");
  EXPECT_EQ(icon().accessibilityDescription, "Stopped at the 5-minute recording limit");

  after(1000ms);  // the first notice's two seconds are over
  // At 2.5 s the first timer must not have cleared the second notice. One more second reaches 3.5
  // s, where the notice does go.
  EXPECT_EQ(state_.notice.get(), AppState::Notice::captureCapReached);
  EXPECT_EQ(symbol(), "clock");
  after(1000ms);
  EXPECT_EQ(state_.notice.get(), std::nullopt);
  EXPECT_EQ(symbol(), "mic");
  EXPECT_EQ(icon().accessibilityDescription, "Idle");
}

TEST_F(StatusItemControllerTest, TheTriggerLineAsksForAccessibilityUntilTheMenuOpensAfterTheGrant) {
  // Set before make(), so the first menu is already built without the grant.
  keyboard_.trusted = false;
  make();
  EXPECT_EQ(menu().lines()[1], "Accessibility required [disabled]");
  EXPECT_EQ(menu().lines()[2], "Grant Accessibility\u2026");
  menu().item("Grant Accessibility\u2026").choose();
  EXPECT_EQ(accessibilityOpens_, 1);

  keyboard_.trusted = true;
  // The grant by itself announces nothing to the menu; opening the menu is what makes it check
  // again.
  EXPECT_EQ(menu().lines()[1], "Accessibility required [disabled]");  // until the menu opens
  menu().open();
  EXPECT_EQ(menu().lines()[1], "Trigger Key: Fn [disabled]");
  // The item stays in the menu and is only hidden, so it can still be looked up.
  EXPECT_TRUE(menu().item("Grant Accessibility\u2026").hidden);
}

TEST_F(StatusItemControllerTest, TheEditingModelDownloadShowsItsProgressAndCanBeCancelled) {
  make();
  // These two lines head the editing submenu in each state checked here; only the actions below
  // them change.
  const Lines info{"Qwen3.5-2B \u00b7 On this Mac [disabled]", "Experimental \u2014 review important text [disabled]"};
  EXPECT_EQ(menu().item("Improve Text (Experimental)").checked, false);
  Lines missing = info;
  missing.push_back("Download Qwen3.5-2B (1.75 GB)\u2026");
  EXPECT_EQ(editingMenu().lines(), missing);

  // A download shows its percentage whether editing is on or off.
  editingMenu().item("Download Qwen3.5-2B (1.75 GB)\u2026").choose();
  // Runs the download up to its minute-long wait, after the 42 % report.
  main_.runUntilIdle();
  EXPECT_EQ(menu().itemStartingWith("Text Editing: ").title, "Text Editing: Downloading\u2026 42%");
  Lines downloading = info;
  downloading.push_back("Cancel Download");
  EXPECT_EQ(editingMenu().lines(), downloading);

  editingMenu().item("Cancel Download").choose();
  // The title is back without running the executor, so cancelling shows immediately. It reads
  // "Off" because editing was not switched on.
  EXPECT_EQ(menu().itemStartingWith("Text Editing: ").title, "Text Editing: Off");
  EXPECT_EQ(editingMenu().lines(), missing);

  // A failed download with no files offers to try again.
  downloadFails_ = true;
  // Switching editing on without model files asks for the model and starts no download of its own.
  menu().item("Improve Text (Experimental)").choose();
  EXPECT_TRUE(menu().item("Improve Text (Experimental)").checked);
  EXPECT_EQ(menu().itemStartingWith("Text Editing: ").title, "Text Editing: Model Required");
  editingMenu().item("Download Qwen3.5-2B (1.75 GB)\u2026").choose();
  // The full length of the fake download, after which it throws. With editing on, the failure
  // reads "Unavailable", and the action changes from Download to Retry Download.
  after(60s);
  EXPECT_EQ(menu().itemStartingWith("Text Editing: ").title, "Text Editing: Unavailable");
  Lines retry = info;
  retry.push_back("Retry Download (1.75 GB)\u2026");
  EXPECT_EQ(editingMenu().lines(), retry);
}

TEST_F(StatusItemControllerTest, AModelThatFailsToLoadOffersADownloadAndARetry) {
  // The files exist but fail verification, so the menu offers both remedies: fetching them again
  // or checking the same ones once more.
  editingFilesPresent_ = true;
  verifyFails_ = true;
  make();
  EXPECT_EQ(menu().itemStartingWith("Text Editing: ").title, "Text Editing: Off");
  menu().item("Improve Text (Experimental)").choose();
  // Verification is an asynchronous task, so the loading state is visible until the executor runs.
  EXPECT_EQ(menu().itemStartingWith("Text Editing: ").title, "Text Editing: Loading\u2026");
  main_.runUntilIdle();
  EXPECT_EQ(menu().itemStartingWith("Text Editing: ").title, "Text Editing: Unavailable");
  EXPECT_EQ(editingMenu().lines(),
            (Lines{"Qwen3.5-2B \u00b7 On this Mac [disabled]", "Experimental \u2014 review important text [disabled]",
                   "Download Model Again (1.75 GB)\u2026", "Retry Loading"}));

  verifyFails_ = false;
  editingMenu().item("Retry Loading").choose();
  main_.runUntilIdle();
  EXPECT_EQ(menu().itemStartingWith("Text Editing: ").title, "Text Editing: Ready");
  // Only the two information lines remain: a ready model needs no action.
  EXPECT_EQ(editingMenu().lines().size(), 2u);

  // Switched off, the ready model's line reads "Off".
  menu().item("Improve Text (Experimental)").choose();
  main_.runUntilIdle();
  EXPECT_FALSE(menu().item("Improve Text (Experimental)").checked);
  EXPECT_EQ(menu().itemStartingWith("Text Editing: ").title, "Text Editing: Off");
}

TEST_F(StatusItemControllerTest, SimulateDictationWalksThePhasesAndInsertsTheTestText) {
  make();
  std::vector<std::string> seen;
  // The returned subscription is kept in a variable for the whole test so that the phases go on
  // being delivered.
  auto watch = state_.subscribePhase([&](const Phase& phase) { seen.push_back(phase.logDescription()); });
  // Discards anything delivered on subscribing, so the list compared at the end holds only the
  // simulation's own phases.
  seen.clear();
  menu().item("Simulate Dictation").choose();
  // Brings the simulation to its first wait. Each phase then lasts 700 ms, so the walk takes 2.1 s
  // in all.
  main_.runUntilIdle();
  EXPECT_EQ(state_.phase(), Phase::recording(false));
  after(700ms);
  EXPECT_EQ(state_.phase(), Phase::processing());
  EXPECT_TRUE(inserter_.texts.empty());
  after(700ms);
  EXPECT_EQ(state_.phase(), Phase::inserting());
  // The text is inserted on entering the inserting phase, not on leaving it; the check just before
  // shows that processing inserts nothing.
  EXPECT_EQ(inserter_.texts, std::vector<std::string>{"Murmly test insertion \u2713"});
  after(700ms);
  EXPECT_EQ(state_.phase(), Phase::idle());
  EXPECT_EQ(seen, (std::vector<std::string>{"recording(handsFree: false)", "processing", "inserting", "idle"}));
}

TEST_F(StatusItemControllerTest, CopyLastTranscriptionWritesTheLastTextToTheClipboard) {
  make();
  // There is no text to copy yet. Setting one below enables the item without the menu being
  // opened.
  EXPECT_FALSE(menu().item("Copy Last Transcription").enabled);
  state_.lastFormattedText = "Meet at noon.";
  ASSERT_TRUE(menu().item("Copy Last Transcription").enabled);
  menu().item("Copy Last Transcription").choose();
  EXPECT_EQ(pasteboard_.plainText(), "Meet at noon.");

  pasteboard_.failWrites(true);
  menu().item("Copy Last Transcription").choose();
  // A failed write is reported in the log, and choosing the item still returns normally.
  EXPECT_TRUE(logs_.contains(LogLevel::error, "Could not copy the last transcription: the clipboard could not be written"));
}

TEST_F(StatusItemControllerTest, TheWindowsOpenOnlyWhenTheyExistAndSettingsOnlyWhenEditable) {
  make();
  Presenter history;
  Presenter settings;
  EXPECT_TRUE(menu().item("Dictation History\u2026").hidden);
  menu().item("Settings\u2026").choose();  // no settings window yet: nothing

  controller_->setHistoryWindow(&history);
  controller_->setSettingsWindow(&settings);
  // Setting the window has unhidden the item, so it can be chosen without opening the menu first.
  menu().item("Dictation History\u2026").choose();
  EXPECT_EQ(history.shown, 1);

  settings.editable = false;
  // Whether settings can be edited is asked at each choice, so the same item is refused here and
  // works once the flag is set again.
  menu().item("Settings\u2026").choose();
  EXPECT_EQ(settings.shown, 0);
  settings.editable = true;
  menu().item("Settings\u2026").choose();
  EXPECT_EQ(settings.shown, 1);

  // The settings window is told of each store change.
  store_.report();
  // Exactly one snapshot: handing over the window delivers none by itself.
  EXPECT_EQ(settings.snapshots.size(), 1u);

  controller_->setHistoryWindow(nullptr);
  // Taking the window away hides the item again, so the menu has nothing left that would call it.
  EXPECT_TRUE(menu().item("Dictation History\u2026").hidden);

  menu().item("Quit Murmly").choose();
  EXPECT_EQ(quits_, 1);
}

TEST_F(StatusItemControllerTest, CheckForUpdatesFollowsSettingsAndItsValidation) {
  make();
  bool canCheck = false;
  int checks = 0;
  // The first function is the action, the second the validation. Both refer to the test's locals,
  // so later changes to canCheck are seen.
  controller_->addCheckForUpdatesItem({[&] { ++checks; }, [&] { return canCheck; }});
  const Lines lines = menu().lines();
  auto settings = std::find(lines.begin(), lines.end(), "Settings\u2026");
  // Stops here if the item is missing, because the lines below read the two entries after it.
  ASSERT_NE(settings, lines.end());
  EXPECT_EQ(*(settings + 1), "Check for Updates\u2026 [disabled]");
  // The separator now follows the new item, so it has joined the Settings group without a group of
  // its own.
  EXPECT_EQ(*(settings + 2), "---");

  canCheck = true;
  // Validation is repeated when the menu opens, which is what enables the item after canCheck has
  // changed.
  menu().open();
  menu().item("Check for Updates\u2026").choose();
  EXPECT_EQ(checks, 1);
}

TEST_F(StatusItemControllerTest, StoreChangesAndMenuOpeningsReachTheStateAndTheModelLine) {
  make();
  EXPECT_EQ(menu().item("Speech model: Balanced \u2014 not downloaded").title,
            "Speech model: Balanced \u2014 not downloaded");

  store_.inventoryValue.states.insert_or_assign(SpeechModelDescriptor::balanced().id,
      ModelInventory::InstallationState::downloading(0.25));
  // Editing the fake's inventory tells nobody; the report is what carries it to the application
  // state and the model line. A progress of 0.25 reads 25 %.
  store_.report();
  EXPECT_EQ(state_.modelAvailability(), ModelAvailability::downloading(0.25));
  EXPECT_NE(menu().find("Speech model: Balanced \u2014 downloading\u2026 25 %"), nullptr);

  // Opening the menu looks at the disk again.
  ModelInventory onDisk = store_.inventoryValue;
  onDisk.states.insert_or_assign(SpeechModelDescriptor::balanced().id, ModelInventory::InstallationState::installed());
  // The disk now differs from the inventory in memory. No report follows, so only a refresh on
  // opening the menu can bring in the installed state.
  store_.onDisk = onDisk;
  // Remembered here because make() may have refreshed already; the check is for one more.
  const int refreshes = store_.refreshes;
  menu().open();
  EXPECT_EQ(store_.refreshes, refreshes + 1);
  EXPECT_EQ(state_.modelAvailability(), ModelAvailability::ready());
  EXPECT_NE(menu().find("Speech model: Balanced \u2014 ready"), nullptr);
}

TEST_F(StatusItemControllerTest, CallbacksOutlivingTheControllerDoNothing) {
  make();
  state_.notice = AppState::Notice::nothingHeard;
  // A copy of the action, so that it can still be called after the controller has gone.
  std::function<void()> simulate = menu().item("Simulate Dictation").action;
  controller_.reset();
  // The report, the editor switch and the copied action each take a different route back to the
  // former controller, and none may touch it.
  store_.report();
  editor_->setEnabled(true);
  simulate();
  // Longer than the notice's two seconds, so a timer left behind would have fired by now.
  after(3s);
  EXPECT_EQ(state_.phase(), Phase::idle());
  // The notice stays: no controller is left to clear it.
  EXPECT_EQ(state_.notice.get(), AppState::Notice::nothingHeard);
}

}  // namespace
}  // namespace murmly
