/*
 * Builds a real settings model over fakes of the model store, login items, audio, keyboard and
 * editing backend, for the tests of the model and of its view model. A test first sets the stored
 * defaults, then calls make(), which creates the trigger engine and the model from them. Work
 * queued on the manual executor waits until run() or an explicit advance of the clock. The fakes
 * record requests and take scripted failures, so a test can watch both directions.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/FakeAudioSystem.h"
#include "formatting/LocalEditingGenerating.h"
#include "formatting/LocalTextEditor.h"
#include "pipeline/AppState.h"
#include "pipeline/DictationHistoryStore.h"
#include "platform/keyboard/SecureInputSource.h"
#include "platform/session/LoginItemService.h"
#include "speech/ModelStoring.h"
#include "support/Error.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "support/UserDefaults.h"
#include "testsupport/FakeKeyboard.h"
#include "testsupport/ScriptedCalls.h"
#include "testsupport/TemporaryDirectory.h"
#include "trigger/TriggerKeyEngine.h"
#include "ui/SettingsModel.h"

namespace murmly::testing {

// The inherited constructors let a test throw this with exactly the text it later expects inside
// an error message.
class FakeFailure final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Test"; }
};

// The login-item service as a switch; registration can be made to fail or to await approval.
class FakeLoginItems final : public LoginItemService {
 public:
  // Counting the reads lets a test see how often the settings were refreshed, even when the status
  // stays the same.
  LoginItemStatus status() override {
    ++statusReads;
    return current;
  }
  void registerItem() override {
    // The failure is checked before the status is touched, so a refused registration leaves
    // current as it was. It stays in force for later calls, unregistering included, until the test
    // resets it.
    if (failure) throw FakeFailure(*failure);
    current = registrationAwaitsApproval ? LoginItemStatus::requiresApproval : LoginItemStatus::enabled;
  }
  void unregisterItem() override {
    if (failure) throw FakeFailure(*failure);
    current = LoginItemStatus::notRegistered;
  }
  bool openLoginItemsSettings() override {
    ++settingsOpened;
    return true;
  }

  LoginItemStatus current = LoginItemStatus::notRegistered;
  std::optional<std::string> failure;
  bool registrationAwaitsApproval = false;
  int statusReads = 0;
  int settingsOpened = 0;
};

// A model store whose downloads the test answers one by one (FakeModelStore.h times them
// instead) and whose deletions fail with a scripted error of any type.
class ScriptedModelStore final : public ModelStoring {
 public:
  explicit ScriptedModelStore(ModelInventory inventory) : inventory_(std::move(inventory)) {}
  SpeechModelID activeModel() const override { return inventory_.activeModel; }
  ModelInventory inventory() const override { return inventory_; }
  ModelAvailability availability() const override { return ModelAvailability::of(inventory_); }
  const ChangeHandler& didChange() const override { return didChange_; }
  void setDidChange(ChangeHandler handler) override { didChange_ = std::move(handler); }
  void refresh() override {}
  // The request is noted before the wait, so a test can see it while the answer is still held
  // back. The answer's bool is dropped; what matters is whether the call completes or throws.
  Task<void> redownload() override {
    requests.push_back("redownload");
    co_await downloads.call();
  }
  Task<void> download(SpeechModelID id) override {
    requests.push_back("download " + id.rawValue);
    co_await downloads.call();
  }
  // A refused deletion is recorded as well. The co_return makes this a coroutine, so the exception
  // travels through the task to whoever awaits it instead of leaving the call itself.
  Task<void> deleteModel(SpeechModelID id) override {
    requests.push_back("delete " + id.rawValue);
    if (deletionFailure) std::rethrow_exception(deletionFailure);
    co_return;
  }
  // Changes just the active id and does not ask whether that model is installed.
  void select(SpeechModelID id) override { inventory_.activeModel = std::move(id); }
  std::int64_t diskUsageBytes() const override { return 0; }

  ScriptedCalls<bool> downloads{true};
  // An exception_ptr keeps the thrown type, so a test can hand in a ModelDeletionError as easily
  // as a FakeFailure. Null means that deletion succeeds.
  std::exception_ptr deletionFailure;
  std::vector<std::string> requests;

 private:
  ModelInventory inventory_;
  ChangeHandler didChange_;
};

// Loading and unloading finish without doing work, and generate hands back the text unchanged, so
// the editor can reach its ready state without a model file.
class IdleEditingBackend final : public LocalEditingGenerating {
 public:
  Task<void> load(std::filesystem::path) override { co_return; }
  Task<void> unload() override { co_return; }
  Task<std::string> generate(std::string text) override { co_return text; }
};

// The settings model over fakes of everything it talks to, on a manual main executor.
struct SettingsFixture {
  SettingsFixture() {
    // The balanced model starts out active and installed. Other models have no entry at all, which
    // is different from an entry that says absent.
    ModelInventory inventory;
    inventory.activeModel = SpeechModelDescriptor::balanced().id;
    inventory.states.emplace(SpeechModelDescriptor::balanced().id, ModelInventory::InstallationState::installed());
    store = std::make_shared<ScriptedModelStore>(inventory);
    appState = std::make_shared<AppState>(main);
    LocalTextEditor::Environment environment;
    // The editor's worker jobs go to the same manual executor as the main ones, so run() drives
    // both and no second thread is involved.
    environment.workers = &main;
    // The download finishes without writing anything. Whether the model counts as installed is
    // decided by editingInstalled, read each time the editor asks.
    environment.downloadModel = [](std::filesystem::path, std::function<void(int)>) -> Task<void> { co_return; };
    auto verify = [](std::filesystem::path) -> Task<void> { co_return; };
    editor = LocalTextEditor::make(main, defaults, std::make_shared<IdleEditingBackend>(), folder / "editing",
                                   [this](const std::filesystem::path&) { return editingInstalled; }, verify,
                                   std::chrono::seconds(20), environment);
    // The list is deliberately unsorted and includes a device that cannot record, so a test can
    // see both the ordering and the filtering.
    audio.devices = {{7, true, "usb-mic", "USB Microphone"}, {3, true, "built-in", "Built-in Microphone"},
                     {9, false, "speakers.monitor", "Monitor of Speakers"}};
    history = std::make_shared<DictationHistoryStore>(folder / "DictationHistory.json", defaults);
  }

  // Builds the model; call after changing what it reads at construction.
  SettingsModel& make() {
    // The trigger configuration is loaded here once; trigger defaults changed after make() do not
    // reach this engine by themselves.
    engine = TriggerKeyEngine::create(TriggerKeyConfiguration::load(defaults), {main, keyboard, secureInput});
    model = SettingsModel::create(
        {appState, editor, store, engine, defaults, [this] { return processing; }},
        {main, audio, keyboard, loginItems,
         [this] {
           ++microphonePanesOpened;
           return microphonePaneOpens;
         },
         [this] { ++accessibilityPanesOpened; }});
    model->switchModel = [this](const SpeechModelID& id) { switches.push_back(id.rawValue); };
    model->history = history;
    return *model;
  }

  // Advancing by zero runs what is already due without moving the clock, so a periodic refresh is
  // not set off by accident.
  void run() { main.advanceBy(std::chrono::seconds(0)); }

  // Processing and inserting are reached by way of a recording. For inserting the path is
  // recording, processing, inserting; for processing the last transition repeats the phase already
  // entered.
  void enterPhase(const AppState::Phase& phase) {
    if (phase.kind() == AppState::Phase::Kind::processing || phase.kind() == AppState::Phase::Kind::inserting) {
      appState->transition(AppState::Phase::recording(false));
      appState->transition(AppState::Phase::processing());
    }
    appState->transition(phase);
  }

  // Declared first so that it is destroyed after the members below that were built with a
  // reference to it.
  ManualExecutor main;
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  TemporaryDirectory folder;
  FakeKeyboard keyboard;
  NoSecureInput secureInput;
  FakeAudioSystem audio;
  FakeLoginItems loginItems;
  std::shared_ptr<ScriptedModelStore> store;
  std::shared_ptr<AppState> appState;
  std::shared_ptr<LocalTextEditor> editor;
  std::shared_ptr<DictationHistoryStore> history;
  std::shared_ptr<TriggerKeyEngine> engine;
  std::shared_ptr<SettingsModel> model;
  // The callbacks read these three switches when they are called, so a test can flip them after
  // make() and the model sees the new value.
  bool processing = false;
  bool editingInstalled = false;
  bool microphonePaneOpens = true;
  int microphonePanesOpened = 0;
  int accessibilityPanesOpened = 0;
  std::vector<std::string> switches;
};

}  // namespace murmly::testing
