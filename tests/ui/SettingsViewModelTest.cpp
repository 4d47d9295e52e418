/*
 * Checks how the settings view model turns the settings model, the store, the editor and the
 * history into one plain state for display, and how user actions travel back. A test can read that
 * state in two ways: state() works it out on the spot, while the change callback delivers a copy
 * once run() has let the queued notification through. Several changes before one run() arrive as a
 * single delivery. While the view is shown, a timer refreshes the model every two seconds.
 */
#include "ui/SettingsViewModel.h"

#include <gtest/gtest.h>

#include "SettingsFixture.h"

namespace murmly {
namespace {

using Phase = AppState::Phase;
using Area = SettingsViewState::ModelRow::Area;
using Action = SettingsViewState::EditingAction;
using Installation = ModelInventory::InstallationState;
using EditorState = LocalTextEditor::State;

// The members here are destroyed before those of the fixture base, so the view model goes before
// the fixture's executor and fakes.
class SettingsViewModelTest : public ::testing::Test, protected testing::SettingsFixture {
 protected:
  SettingsViewModel& makeView(std::vector<SpeechModelDescriptor> catalog = SpeechModelDescriptor::catalog()) {
    // A model the test has already built is kept, so a test can call make(), change the model, and
    // then put a view on it.
    if (!model) make();
    view = std::make_unique<SettingsViewModel>(model, "Murmly 1.2 (34)", catalog);
    view->setOnChange([this](const SettingsViewState& state) {
      // The callback counts deliveries and keeps the latest state. Until the first delivery, last
      // is just a default-constructed state.
      ++changes;
      last = state;
    });
    return *view;
  }

  // Sets the model's snapshot directly. The fake store's own inventory stays as it was, so a test
  // can show any installation state without a download.
  void publish(ModelInventory inventory) { model->snapshot.set(ModelStoreSnapshot::of(inventory)); }

  std::unique_ptr<SettingsViewModel> view;
  SettingsViewState last;
  int changes = 0;
};

TEST_F(SettingsViewModelTest, NoticeAndFormsFollowTheEditGuard) {
  SettingsViewModel& v = makeView();
  EXPECT_FALSE(v.state().showsNotice);
  EXPECT_TRUE(v.state().formsEnabled);

  enterPhase(Phase::recording(false));
  run();
  // Building the view delivers nothing; the phase change accounts for the one delivery.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(last.showsNotice);
  EXPECT_FALSE(last.formsEnabled);

  enterPhase(Phase::error(MurmlyError::transcriptionFailed("no model")));
  run();
  EXPECT_FALSE(last.showsNotice);
  EXPECT_TRUE(last.formsEnabled);

  // The flag is a plain bool that notifies nobody, so the state is asked for directly instead of
  // being read from the last delivery.
  processing = true;
  EXPECT_TRUE(v.state().showsNotice);
}

// Both assignments are made before the executor runs, so they share one delivery, and that
// delivery already contains both new values.
TEST_F(SettingsViewModelTest, PublishedChangesAreDeliveredOnceAfterTheyAreStored) {
  SettingsViewModel& v = makeView();
  model->restoreClipboard.set(false);
  model->accessibilityGranted.set(true);
  EXPECT_EQ(changes, 0);
  run();
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(last.restoreClipboard);
  EXPECT_EQ(last.accessibilityStatusText, "Allowed");
  (void)v;
}

// A stored plain key that matches none of the three modifier choices gets an entry of its own,
// named after its key code. The entry disappears as soon as a modifier is chosen.
TEST_F(SettingsViewModelTest, PlainKeyTriggerGetsAFourthEntryUntilAModifierIsChosen) {
  defaults.set("triggerKey.kind", "plain");
  defaults.set("triggerKey.keyCode", 5);
  SettingsViewModel& v = makeView();
  auto state = v.state();
  ASSERT_EQ(state.triggerChoices.size(), 4u);
  EXPECT_EQ(state.triggerChoices[3].label, "Key 5");
  EXPECT_EQ(state.selectedTrigger, "custom");
  EXPECT_FALSE(state.showsFnHint);

  // Choosing the custom entry keeps the plain key: the binding is still key 5 with no modifiers.
  v.chooseTrigger("custom");
  run();
  EXPECT_EQ(engine->configuration().binding, TriggerBinding::plainKey(5, 0));

  v.chooseTrigger("fn");
  run();
  // Picking "fn" stores key code 63, and "command" further down stores 54. The hint belongs to the
  // first one alone.
  EXPECT_EQ(engine->configuration().binding, TriggerBinding::modifierKey(63));
  EXPECT_EQ(last.triggerChoices.size(), 3u);
  EXPECT_EQ(last.selectedTrigger, "fn");
  EXPECT_TRUE(last.showsFnHint);

  const std::vector<std::string> labels = {last.triggerChoices[0].label, last.triggerChoices[1].label,
                                           last.triggerChoices[2].label};
  EXPECT_EQ(labels, (std::vector<std::string>{"Fn / Globe", "Right Option ⌥", "Right Command ⌘"}));
  v.chooseTrigger("command");
  run();
  EXPECT_EQ(defaults.integerForKey("triggerKey.keyCode"), 54);
  EXPECT_EQ(last.selectedTrigger, "command");
  EXPECT_FALSE(last.showsFnHint);
}

TEST_F(SettingsViewModelTest, DisconnectedMicrophoneIsShownUntilAnotherIsChosen) {
  defaults.set("audio.inputDeviceUID", "usb-mic");
  SettingsViewModel& v = makeView();
  // Before the first refresh the list is empty, so the stored microphone counts as disconnected.
  auto state = v.state();
  EXPECT_TRUE(state.showsDisconnectedWarning);
  ASSERT_EQ(state.microphoneChoices.size(), 2u);
  EXPECT_EQ(state.microphoneChoices[1].label, "Disconnected microphone");
  EXPECT_EQ(state.selectedMicrophone, 1);

  v.appeared();
  run();
  EXPECT_FALSE(last.showsDisconnectedWarning);
  ASSERT_EQ(last.microphoneChoices.size(), 3u);
  EXPECT_EQ(last.microphoneChoices[0].label, "System Default");
  EXPECT_EQ(last.microphoneChoices[last.selectedMicrophone].tag, "usb-mic");

  // The first device in the fixture's list is the USB microphone. The removal shows only after the
  // two-second refresh has read the list again.
  audio.devices.erase(audio.devices.begin());
  main.advanceBy(std::chrono::seconds(2));
  EXPECT_TRUE(last.showsDisconnectedWarning);

  // The empty tag belongs to the system default, which cannot be disconnected, so the warning goes
  // away.
  v.chooseMicrophone("");
  run();
  EXPECT_FALSE(last.showsDisconnectedWarning);
  EXPECT_EQ(last.selectedMicrophone, 0);
  EXPECT_EQ(defaults.stringForKey("audio.inputDeviceUID"), "");
}

TEST_F(SettingsViewModelTest, RefreshesEveryTwoSecondsWhileShown) {
  SettingsViewModel& v = makeView();
  // Taken after the view exists, so reads made during construction are not counted.
  const int before = loginItems.statusReads;
  v.appeared();
  // Appearing refreshes at once and does not wait for the first interval.
  EXPECT_EQ(loginItems.statusReads, before + 1);
  main.advanceBy(std::chrono::milliseconds(1999));
  EXPECT_EQ(loginItems.statusReads, before + 1);
  main.advanceBy(std::chrono::milliseconds(1));
  EXPECT_EQ(loginItems.statusReads, before + 2);
  main.advanceBy(std::chrono::seconds(4));
  // The clock has gone from 2 s to 6 s, which adds the refreshes at 4 s and 6 s to the two already
  // counted.
  EXPECT_EQ(loginItems.statusReads, before + 4);
  v.disappeared();
  // Ten more seconds would hold five refreshes if the timer were still running.
  main.advanceBy(std::chrono::seconds(10));
  EXPECT_EQ(loginItems.statusReads, before + 4);
}

// The default catalogue gives a single row, although other models can be described.
TEST_F(SettingsViewModelTest, OnlyMeasuredCatalogueModelsGetARow) {
  SettingsViewModel& v = makeView();
  auto rows = v.state().modelRows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].displayName, SpeechModelDescriptor::balanced().displayName);
  EXPECT_EQ(rows[0].details, "25 languages · " + SpeechModelDescriptor::balanced().sizeLabel());
}

TEST_F(SettingsViewModelTest, ModelRowsFollowTheInventory) {
  SpeechModelDescriptor other = SpeechModelDescriptor::compact();
  // The evidence is set to measured so that this model gets a row as well, placed second because
  // the rows follow the catalogue's order.
  other.evidence = ModelEvidence::measured("test");
  other.coverage = LanguageCoverage::englishOnly();
  const auto active = SpeechModelDescriptor::balanced().id;
  SettingsViewModel& v = makeView({SpeechModelDescriptor::balanced(), other});

  // The expected area and label for one installation state of the second model. No entry in the
  // inventory must look the same as an entry that says absent.
  struct Case {
    const char* name;
    std::optional<Installation> state;  // none: no entry
    bool isActive;
    Area area;
    std::string label;
  };
  // Percentages are cut off and not rounded: 0.4567 gives 45% and 0.999 gives 99%, so 100% appears
  // only when the fraction has reached 1.
  const Case cases[] = {
      {"activeInstalled", Installation::installed(), true, Area::installedActive, ""},
      {"otherInstalled", Installation::installed(), false, Area::installedOther, ""},
      {"downloading", Installation::downloading(0.4567), false, Area::progress, "Downloading — 45%"},
      {"almostDone", Installation::downloading(0.999), true, Area::progress, "Downloading — 99%"},
      {"done", Installation::downloading(1.0), false, Area::progress, "Downloading — 100%"},
      {"failed", Installation::failed("disk full"), false, Area::failed, ""},
      {"absent", Installation::absent(), true, Area::download, ""},
      {"noEntry", std::nullopt, false, Area::download, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case publishes a whole new inventory, so no entry is left over from the case before.
    ModelInventory inventory;
    inventory.activeModel = c.isActive ? other.id : active;
    if (c.state) inventory.states.emplace(other.id, *c.state);
    publish(inventory);
    // state() works from the snapshot just published, so no run() is needed in this loop.
    const auto row = v.state().modelRows.at(1);
    EXPECT_EQ(row.area, c.area);
    EXPECT_EQ(row.selected, c.isActive);
    EXPECT_EQ(row.progressLabel, c.label);
    EXPECT_EQ(row.details, "English only · " + other.sizeLabel());
    EXPECT_EQ(row.downloadLabel, "Download (" + other.sizeLabel() + ")");
    if (c.area == Area::failed) {
      EXPECT_EQ(row.failureMessage, "disk full");
    }
  }
}

TEST_F(SettingsViewModelTest, DownloadButtonIsDisabledWhileItsDownloadRuns) {
  ModelInventory inventory;
  inventory.activeModel = SpeechModelDescriptor::balanced().id;
  // The model has to exist before publish() can set its snapshot; makeView() then finds it and
  // keeps it. The inventory has no entries, so the active model is offered for download.
  make();
  publish(inventory);
  SettingsViewModel& v = makeView();
  store->downloads.hold();
  v.download(inventory.activeModel);
  v.download(inventory.activeModel);
  run();
  // The second request was dropped while the first was held. The button stays disabled until the
  // answer arrives, and is enabled again afterwards because the published snapshot has not
  // changed.
  EXPECT_EQ(store->downloads.callCount(), 1u);
  EXPECT_FALSE(last.modelRows[0].downloadEnabled);
  store->downloads.answerNext(true);
  run();
  EXPECT_TRUE(last.modelRows[0].downloadEnabled);
}

// The first request is made while idle and is passed on. The second comes during a recording and
// is dropped, so just the compact model is in the list.
TEST_F(SettingsViewModelTest, UseModelAsksForTheSwitchOnlyWhenEditable) {
  SettingsViewModel& v = makeView();
  v.useModel(SpeechModelDescriptor::compact().id);
  enterPhase(Phase::recording(false));
  v.useModel(SpeechModelDescriptor::balanced().id);
  EXPECT_EQ(switches, std::vector<std::string>{SpeechModelDescriptor::compact().id.rawValue});
}

// Asking for a deletion only remembers the model and shows a title with its name. The store hears
// of it when the user confirms, and both confirming and dismissing forget the remembered model.
TEST_F(SettingsViewModelTest, DeleteAsksFirstAndCancellingKeepsTheModel) {
  SettingsViewModel& v = makeView();
  const auto id = SpeechModelDescriptor::balanced().id;
  v.requestDelete(id);
  run();
  EXPECT_EQ(last.deleteConfirmationTitle, "Delete " + SpeechModelDescriptor::balanced().displayName + "?");
  v.dismissDelete();
  run();
  EXPECT_FALSE(last.deleteConfirmationTitle.has_value());
  EXPECT_TRUE(store->requests.empty());

  v.requestDelete(id);
  v.confirmDelete();
  run();
  EXPECT_EQ(store->requests, std::vector<std::string>{"delete " + id.rawValue});
  EXPECT_FALSE(last.deleteConfirmationTitle.has_value());
  v.confirmDelete();  // nothing pending any more
  run();
  EXPECT_EQ(store->requests.size(), 1u);
}

TEST_F(SettingsViewModelTest, AlertShowsTheLatestMessageUntilDismissed) {
  SettingsViewModel& v = makeView();
  loginItems.failure = "first";
  v.setLaunchAtLogin(true);
  // The second failure comes before anything has been delivered, so its message replaces the first
  // and the user sees one alert.
  loginItems.failure = "second";
  v.setLaunchAtLogin(true);
  run();
  EXPECT_EQ(last.alertMessage, "Couldn’t change launch at login: second");
  v.dismissAlert();
  run();
  EXPECT_FALSE(last.alertMessage.has_value());
  // Dismissing clears the message in the model too; otherwise the next evaluation would bring the
  // alert back.
  EXPECT_FALSE(model->errorMessage->has_value());
}

TEST_F(SettingsViewModelTest, EditingSwitchLoadsAnInstalledModel) {
  SettingsViewModel& v = makeView();
  // The editor's own transitions: missing, installed (switch off), loading then ready (switch on).
  EXPECT_EQ(v.state().editingStatus, "Not downloaded");
  EXPECT_EQ(v.state().editingAction, Action::download);

  // Changing this flag does not notify the editor, which must be made to look again before the
  // view can show it.
  editingInstalled = true;
  editor->cancelDownload();  // re-reads the files: installed
  run();
  EXPECT_EQ(last.editingStatus, "Installed");
  EXPECT_EQ(last.editingAction, Action::none);

  v.setEditingEnabled(true);
  // The load is queued on the manual executor and the fake backend completes it without waiting,
  // so one run() goes all the way to ready.
  run();
  EXPECT_TRUE(defaults.boolForKey("formatting.localEditing.enabled"));
  EXPECT_TRUE(last.editingEnabled);
  EXPECT_EQ(last.editingStatus, "Ready");
  EXPECT_EQ(last.editingAction, Action::none);
}

// The switch matters for an installed model: off needs no action, on offers to load it. The
// function fills in the state passed to it, so each case starts with a fresh one.
TEST(SettingsEditingModel, StatusTextAndActionFollowTheEditorState) {
  struct Case {
    const char* name;
    EditorState state;
    bool enabled;
    std::string status;
    Action action;
  };
  const Case cases[] = {
      {"downloading", EditorState::downloading(37), true, "Downloading — 37%", Action::progress},
      {"missing", EditorState::missing(), false, "Not downloaded", Action::download},
      {"installedOff", EditorState::installed(), false, "Installed", Action::none},
      {"installedOn", EditorState::installed(), true, "Installed", Action::load},
      {"loading", EditorState::loading(), true, "Loading…", Action::loading},
      {"ready", EditorState::ready(), true, "Ready", Action::none},
      {"failed", EditorState::failed(), true, "Couldn’t load model", Action::retry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsViewState view;
    describeEditingModel(c.state, c.enabled, view);
    EXPECT_EQ(view.editingStatus, c.status);
    EXPECT_EQ(view.editingAction, c.action);
    EXPECT_EQ(view.editingEnabled, c.enabled);
    // The percentage has a meaning only while a download runs, so the other cases do not look at
    // it.
    if (c.action == Action::progress) {
      EXPECT_EQ(view.editingPercent, 37);
    }
  }
}

// The toggle is usable when there is a list or when the switch is already on. The second case
// covers the latter: without a list it can still be turned off, although the note keeps saying
// that the feature is not yet available.
TEST_F(SettingsViewModelTest, PreciseInsertionToggleAndNote) {
  struct Case {
    const char* name;
    bool allowlist;
    bool on;
    bool toggleEnabled;
    const char* note;
  };
  const char* verified = "Uses Accessibility in verified apps, with clipboard insertion as a fallback.";
  const char* unverified = "Available after app compatibility has been verified. Clipboard insertion is used by default.";
  const Case cases[] = {
      {"emptyOff", false, false, false, unverified},
      {"emptyOn", false, true, true, unverified},
      {"listedOff", true, false, true, verified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SettingsFixture fixture;
    if (c.allowlist) fixture.defaults.set("insertion.axAllowlist", DefaultsValue::Array{DefaultsValue("")});
    fixture.defaults.set("insertion.preciseInsertionEnabled", c.on);
    fixture.make();
    // Built directly on the case's own fixture, since makeView() would use the model that belongs
    // to the test itself.
    SettingsViewModel v(fixture.model, "");
    const auto state = v.state();
    EXPECT_EQ(state.preciseToggleEnabled, c.toggleEnabled);
    EXPECT_EQ(state.preciseInsertionNote, c.note);
  }
  // A list written by someone else shows at the next evaluation.
  SettingsViewModel& v = makeView();
  EXPECT_FALSE(v.state().preciseToggleEnabled);
  // The list is read from the defaults at each evaluation, so this direct write shows without a
  // refresh or a notification.
  defaults.set("insertion.axAllowlist", DefaultsValue::Array{DefaultsValue("org.gnome.TextEditor")});
  EXPECT_TRUE(v.state().preciseToggleEnabled);
}

TEST_F(SettingsViewModelTest, HistorySwitchAndClearing) {
  SettingsViewModel& v = makeView();
  EXPECT_TRUE(v.state().showsHistory);
  EXPECT_FALSE(v.state().clearHistoryEnabled);
  // With an empty history there is nothing to clear, so the request does not even bring up the
  // confirmation.
  v.requestClearHistory();
  EXPECT_FALSE(v.state().showsClearConfirmation);

  history->record("first words");
  run();
  EXPECT_TRUE(last.clearHistoryEnabled);
  v.requestClearHistory();
  run();
  EXPECT_TRUE(last.showsClearConfirmation);
  v.dismissClearHistory();
  run();
  EXPECT_FALSE(last.showsClearConfirmation);
  EXPECT_EQ(history->entries().size(), 1u);

  // Confirming empties the history but leaves it switched on, so later dictations are still
  // recorded.
  v.requestClearHistory();
  v.confirmClearHistory();
  run();
  EXPECT_TRUE(history->entries().empty());
  EXPECT_TRUE(last.historyEnabled);
  EXPECT_FALSE(last.clearHistoryEnabled);

  // Switching the history off also erases what it holds, without asking, and removes its file.
  history->record("second");
  v.setHistoryEnabled(false);
  run();
  EXPECT_TRUE(history->entries().empty());
  EXPECT_FALSE(defaults.boolForKey("dictationHistoryEnabled"));
  EXPECT_FALSE(last.historyEnabled);
  EXPECT_FALSE(std::filesystem::exists(history->fileURL()));
}

// The same status text covers a microphone that was never asked for and one that was denied. The
// button tells them apart: the first offers to ask, the second leads to the settings.
TEST_F(SettingsViewModelTest, PermissionTexts) {
  audio.status = MicrophoneAuthorization::notDetermined;
  audio.accessAnswer.reset();
  keyboard.trusted = false;
  SettingsViewModel& v = makeView();
  v.appeared();
  run();
  EXPECT_EQ(last.microphoneStatusText, "Not allowed");
  EXPECT_EQ(last.microphoneButtonLabel, "Allow Microphone…");
  EXPECT_EQ(last.accessibilityStatusText, "Not allowed");

  v.openMicrophoneSettings();
  run();
  // The status must change before the answer is given, because the waiting task then reads it
  // again to update the text.
  audio.status = MicrophoneAuthorization::authorized;
  audio.grant(true);
  run();
  EXPECT_EQ(last.microphoneStatusText, "Allowed");
  EXPECT_EQ(last.microphoneButtonLabel, "Microphone Settings…");

  audio.status = MicrophoneAuthorization::denied;
  // No action is taken here: the timer started by appeared() notices the withdrawn permission at
  // its next refresh.
  main.advanceBy(std::chrono::seconds(2));
  EXPECT_EQ(last.microphoneStatusText, "Not allowed");
  EXPECT_EQ(last.microphoneButtonLabel, "Microphone Settings…");
}

// Each missing value becomes an empty string while the fixed text stays, which leaves two spaces
// before the empty brackets.
TEST(SettingsVersionText, MissingValuesLeaveEmptyStrings) {
  EXPECT_EQ(settingsVersionText("1.2", "34"), "Murmly 1.2 (34)");
  EXPECT_EQ(settingsVersionText(std::nullopt, std::nullopt), "Murmly  ()");
}

}  // namespace
}  // namespace murmly
