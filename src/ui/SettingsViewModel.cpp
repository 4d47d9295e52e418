/*
 * Turns the settings model, the text editor, the history store and the window's own pending
 * questions into one SettingsViewState, and passes the window's actions back to them. A
 * notification from a subscribed object, or an action that may change what is shown, goes to
 * scheduleChange(), which keeps at most one deliver() queued on the main executor. deliver()
 * computes a fresh state() and hands it to the registered callback. The text-editor actions go
 * past SettingsModel's own methods, so they test canEdit() here first.
 */
#include "ui/SettingsViewModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "platform/keyboard/KeyCodes.h"

namespace murmly {
namespace {

using Row = SettingsViewState::ModelRow;

// Roughly bounds how long a microphone or permission changed elsewhere stays out of date on
// screen.
constexpr Duration kRefreshInterval = std::chrono::seconds(2);

// One offered trigger key. The tag is the value that travels through the combo box to
// chooseTrigger() and comes back from triggerTag(); the label is only shown.
struct TriggerEntry {
  const char* tag;
  const char* label;
  std::uint16_t keyCode;
};

// The order here is the order in the trigger list. triggerTag(), state() and chooseTrigger() all
// walk this table, so a new entry reaches all three; its tag must be unique and must not be
// "custom".
constexpr TriggerEntry kTriggerEntries[] = {
    {"fn", "Fn / Globe", keycode::function},
    {"option", "Right Option ⌥", keycode::rightOption},
    {"command", "Right Command ⌘", keycode::rightCommand},
};

std::string coverageText(const LanguageCoverage& coverage) {
  if (coverage.kind() == LanguageCoverage::Kind::englishOnly) return "English only";
  return std::to_string(coverage.count()) + " languages";
}

// Combines three sources: fixed texts from the descriptor, the area from the store's inventory,
// and button enabling from the busy set. A busy model keeps its area but both its download buttons
// are disabled, so the row cannot start a second download.
Row modelRow(const SpeechModelDescriptor& descriptor, const ModelStoreSnapshot& snapshot,
             const std::set<SpeechModelID>& busy) {
  Row row;
  row.id = descriptor.id;
  row.displayName = descriptor.displayName;
  row.selected = descriptor.id == snapshot.activeModel;
  row.details = coverageText(descriptor.coverage) + " · " + descriptor.sizeLabel();
  row.downloadLabel = "Download (" + descriptor.sizeLabel() + ")";
  const bool isBusy = busy.contains(descriptor.id);
  row.downloadEnabled = !isBusy;
  row.redownloadEnabled = !isBusy;
  const auto state = snapshot.inventory.state(descriptor.id);
  switch (state.kind()) {
    case ModelInventory::InstallationState::Kind::downloading:
      row.area = Row::Area::progress;
      row.fraction = state.fraction();
      row.progressLabel = downloadingLabel(state.fraction());
      break;
    case ModelInventory::InstallationState::Kind::installed:
      // The active model's row offers only a re-download, while another installed model can be
      // used or deleted; the model in use therefore has no delete button.
      row.area = row.selected ? Row::Area::installedActive : Row::Area::installedOther;
      break;
    case ModelInventory::InstallationState::Kind::failed:
      row.area = Row::Area::failed;
      row.failureMessage = state.message();
      break;
    case ModelInventory::InstallationState::Kind::absent:
      row.area = Row::Area::download;
      break;
  }
  return row;
}

}  // namespace

// Writes only the editing fields of `view`. editingPercent is set just while downloading and
// otherwise keeps the value it came with, 0 in a fresh state.
void describeEditingModel(const LocalTextEditor::State& state, bool enabled, SettingsViewState& view) {
  using Kind = LocalTextEditor::State::Kind;
  using Action = SettingsViewState::EditingAction;
  view.editingEnabled = enabled;
  switch (state.kind()) {
    case Kind::downloading:
      view.editingStatus = "Downloading — " + std::to_string(state.percent()) + "%";
      view.editingAction = Action::progress;
      view.editingPercent = state.percent();
      break;
    case Kind::missing:
      view.editingStatus = "Not downloaded";
      view.editingAction = Action::download;
      break;
    case Kind::installed:
      view.editingStatus = "Installed";
      // With the switch off there is no use in loading, so an installed model shows no button
      // until editing is enabled.
      view.editingAction = view.editingEnabled ? Action::load : Action::none;
      break;
    case Kind::loading:
      view.editingStatus = "Loading…";
      view.editingAction = Action::loading;
      break;
    case Kind::ready:
      view.editingStatus = "Ready";
      view.editingAction = Action::none;
      break;
    case Kind::failed:
      view.editingStatus = "Couldn’t load model";
      view.editingAction = Action::retry;
      break;
  }
}

std::string settingsVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
  return "Murmly " + shortVersion.value_or("") + " (" + build.value_or("") + ")";
}

// The kind is tested before the key code, so a binding that is not a single modifier key is
// "custom" even if its code matches an entry. A modifier key outside the table falls through to
// "custom" too.
std::string triggerTag(const TriggerBinding& binding) {
  if (binding.kind() == TriggerBinding::Kind::modifierKey) {
    for (const auto& entry : kTriggerEntries) {
      if (binding.keyCode() == entry.keyCode) return entry.tag;
    }
  }
  return "custom";
}

std::string downloadingLabel(double fraction) {
  // Truncation toward zero: 0.999 shows 99, never a rounded-up 100 before the end.
  const double percent = std::trunc(std::clamp(fraction, 0.0, 1.0) * 100.0);
  return "Downloading — " + std::to_string(static_cast<int>(percent)) + "%";
}

SettingsViewModel::SettingsViewModel(std::shared_ptr<SettingsModel> model, std::string versionText,
                                     const std::vector<SpeechModelDescriptor>& catalog)
    : model_(std::move(model)), versionText_(std::move(versionText)) {
  // Only models whose speed and accuracy were measured on this program are offered.
  for (const auto& descriptor : catalog) {
    // Copied in catalog order and not changed after the constructor, which lets the window keep
    // its row widgets.
    if (descriptor.evidence.kind() == ModelEvidence::Kind::measured) offered_.push_back(descriptor);
  }
  SettingsModel& m = *model_;
  // Subscribing delivers the current values at once; those are no change.
  changeScheduled_ = true;
  // All the subscriptions can share one callback because it ignores the value it is given; state()
  // reads the sources later.
  auto changed = [this](const auto&) { scheduleChange(); };
  subscriptions_.push_back(m.trigger.subscribe(changed));
  subscriptions_.push_back(m.inputUID.subscribe(changed));
  subscriptions_.push_back(m.devices.subscribe(changed));
  subscriptions_.push_back(m.restoreClipboard.subscribe(changed));
  subscriptions_.push_back(m.preciseInsertion.subscribe(changed));
  subscriptions_.push_back(m.loginStatus.subscribe(changed));
  subscriptions_.push_back(m.microphoneStatus.subscribe(changed));
  subscriptions_.push_back(m.accessibilityGranted.subscribe(changed));
  subscriptions_.push_back(m.snapshot.subscribe(changed));
  subscriptions_.push_back(m.errorMessage.subscribe(changed));
  subscriptions_.push_back(m.busyModels.subscribe(changed));
  subscriptions_.push_back(m.appState().objectWillChange().subscribe(changed));
  subscriptions_.push_back(m.textEditor().subscribeEnabled(changed));
  subscriptions_.push_back(m.textEditor().subscribeState(changed));
  // The history store has to be set on the model before this constructor runs, or its changes are
  // not observed here.
  if (m.history) {
    subscriptions_.push_back(m.history->subscribeIsEnabled(changed));
    subscriptions_.push_back(m.history->subscribeEntries(changed));
  }
  // Lowered only after the last subscribe(). Left up, it would make scheduleChange() return early
  // for good, since no deliver() is queued that could lower it.
  changeScheduled_ = false;
}

// A queued delivery or a timer tick may still hold `this`. Both check alive_ before they touch it,
// so the flag is lowered before anything else is torn down.
SettingsViewModel::~SettingsViewModel() {
  *alive_ = false;
  refreshTimer_.reset();
}

// Merges bursts: when refresh() assigns four fields in one turn, the first notification posts the
// task and the other three stop at the flag.
void SettingsViewModel::scheduleChange() {
  if (changeScheduled_) return;
  changeScheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  model_->services().main.post([this, alive] {
    auto living = alive.lock();
    if (!living || !*living) return;
    deliver();
  });
}

// The flag is lowered before the callback, so a change made while the window applies this state
// queues another delivery instead of being lost.
void SettingsViewModel::deliver() {
  changeScheduled_ = false;
  if (onChange_) onChange_(state());
}

SettingsViewState SettingsViewModel::state() const {
  SettingsModel& m = *model_;
  SettingsViewState view;
  const bool editable = m.canEdit();
  view.showsNotice = !editable;
  view.formsEnabled = editable;
  view.versionText = versionText_;
  view.alertMessage = m.errorMessage.get();
  if (deleteModel_) view.deleteConfirmationTitle = "Delete " + deleteModel_->displayName + "?";

  view.launchAtLogin = m.launchAtLogin();
  view.showsApprovalRow = m.loginStatus.get() == LoginItemStatus::requiresApproval;
  for (const auto& entry : kTriggerEntries) view.triggerChoices.push_back({entry.tag, entry.label});
  view.selectedTrigger = triggerTag(m.trigger->binding);
  // A binding outside the table gets an extra fourth entry, so that the list can show what is
  // really set. The entry is absent for the three built-in keys.
  if (view.selectedTrigger == "custom") view.triggerChoices.push_back({"custom", m.trigger->binding.displayName()});
  view.showsFnHint = view.selectedTrigger == "fn";
  view.enterLockEnabled = m.trigger->enterLockEnabled;

  const std::string& uid = m.inputUID.get();
  view.microphoneChoices.push_back({"", "System Default"});
  for (const auto& device : m.devices.get()) view.microphoneChoices.push_back({device.id, device.name});
  const bool known = std::any_of(m.devices->begin(), m.devices->end(),
                                 [&](const AudioInputDevice& device) { return device.id == uid; });
  // An empty uid means the system default and does not count as disconnected. A saved uid without
  // a matching device gets an entry of its own, so the choice stays visible instead of appearing
  // as the default.
  view.showsDisconnectedWarning = !uid.empty() && !known;
  if (view.showsDisconnectedWarning) view.microphoneChoices.push_back({uid, "Disconnected microphone"});
  // A match is always found: the first entry covers the empty uid, and the entry just added covers
  // an unknown one. With devices "a" and "b", uid "b" gives index 2 and a missing "c" gives 3.
  for (std::size_t i = 0; i < view.microphoneChoices.size(); ++i) {
    if (view.microphoneChoices[i].tag == uid) {
      view.selectedMicrophone = static_cast<int>(i);
      break;
    }
  }

  for (const auto& descriptor : offered_) view.modelRows.push_back(modelRow(descriptor, m.snapshot.get(), m.busyModels.get()));
  describeEditingModel(m.textEditor().state().get(), m.textEditor().enabled().get(), view);

  const bool hasAllowlist = !m.insertion().axAllowlist().empty();
  view.restoreClipboard = m.restoreClipboard.get();
  view.preciseInsertion = m.preciseInsertion.get();
  // Without an allow-list the switch cannot be turned on, but one that is already on stays usable
  // so that it can be turned off.
  view.preciseToggleEnabled = hasAllowlist || view.preciseInsertion;
  view.preciseInsertionNote =
      hasAllowlist ? "Uses Accessibility in verified apps, with clipboard insertion as a fallback."
                   : "Available after app compatibility has been verified. Clipboard insertion is used by default.";
  view.showsHistory = m.history != nullptr;
  if (m.history) {
    view.historyEnabled = m.history->isEnabled();
    view.clearHistoryEnabled = !m.history->entries().empty();
    view.showsClearConfirmation = confirmClear_;
  }
  const auto microphone = m.microphoneStatus.get();
  view.microphoneStatusText = microphone == MicrophoneAuthorization::authorized ? "Allowed" : "Not allowed";
  // Only an undecided authorisation offers to allow the microphone; once it is granted or refused,
  // the label speaks of settings.
  view.microphoneButtonLabel =
      microphone == MicrophoneAuthorization::notDetermined ? "Allow Microphone…" : "Microphone Settings…";
  view.accessibilityStatusText = m.accessibilityGranted.get() ? "Allowed" : "Not allowed";
  return view;
}

void SettingsViewModel::appeared() {
  model_->refresh();
  std::weak_ptr<bool> alive = alive_;
  // Assigning a new timer drops an earlier one, so repeated calls do not add up to several
  // refreshes per interval.
  refreshTimer_ = std::make_unique<RepeatingTimer>(model_->services().main, kRefreshInterval, [this, alive] {
    auto living = alive.lock();
    if (living && *living) model_->refresh();
  });
  scheduleChange();
}

void SettingsViewModel::disappeared() { refreshTimer_.reset(); }

void SettingsViewModel::dismissAlert() {
  model_->errorMessage.set(std::nullopt);
  scheduleChange();
}

// The pending request is cleared whether or not the model accepted the deletion, so after a
// refusal the user has to ask again.
void SettingsViewModel::confirmDelete() {
  if (deleteModel_) model_->deleteModel(deleteModel_->id);
  dismissDelete();
}

void SettingsViewModel::dismissDelete() {
  deleteModel_.reset();
  scheduleChange();
}

void SettingsViewModel::setLaunchAtLogin(bool enabled) {
  model_->setLaunchAtLogin(enabled);
  scheduleChange();
}

void SettingsViewModel::openLoginItems() { model_->openLoginItemsSettings(); }

// The tag "custom" matches no entry, so picking it leaves the binding as it is and only redraws.
void SettingsViewModel::chooseTrigger(const std::string& tag) {
  for (const auto& entry : kTriggerEntries) {
    if (tag == entry.tag) model_->setTriggerBinding(TriggerBinding::modifierKey(entry.keyCode));
  }
  scheduleChange();
}

void SettingsViewModel::setEnterLockEnabled(bool enabled) {
  model_->setEnterLockEnabled(enabled);
  scheduleChange();
}

void SettingsViewModel::chooseMicrophone(const std::string& uid) {
  model_->setInputUID(uid);
  scheduleChange();
}

void SettingsViewModel::download(const SpeechModelID& id) {
  model_->download(id, false);
  scheduleChange();
}

void SettingsViewModel::redownload(const SpeechModelID& id) {
  model_->download(id, true);
  scheduleChange();
}

// switchModel is assigned from outside, may be empty, and is not one of SettingsModel's guarded
// methods, so both conditions are tested before the call.
void SettingsViewModel::useModel(const SpeechModelID& id) {
  if (model_->canEdit() && model_->switchModel) model_->switchModel(id);
  scheduleChange();
}

// Deletes nothing yet. It keeps a copy of the descriptor, whose name goes into the question and
// whose id is used on confirmation. An id that is not offered leaves an earlier request unchanged.
void SettingsViewModel::requestDelete(const SpeechModelID& id) {
  for (const auto& descriptor : offered_) {
    if (descriptor.id == id) deleteModel_ = descriptor;
  }
  scheduleChange();
}

// A refused change is not reported; the redraw puts the switch back to the editor's value.
void SettingsViewModel::setEditingEnabled(bool enabled) {
  if (model_->canEdit()) model_->textEditor().setEnabled(enabled);
  scheduleChange();
}

void SettingsViewModel::downloadEditingModel() {
  if (model_->canEdit()) model_->textEditor().download();
  scheduleChange();
}

void SettingsViewModel::cancelEditingDownload() {
  if (model_->canEdit()) model_->textEditor().cancelDownload();
  scheduleChange();
}

void SettingsViewModel::loadEditingModel() {
  if (model_->canEdit()) model_->textEditor().prepare();
  scheduleChange();
}

void SettingsViewModel::setRestoreClipboard(bool enabled) {
  model_->setRestoreClipboard(enabled);
  scheduleChange();
}

void SettingsViewModel::setPreciseInsertion(bool enabled) {
  model_->setPreciseInsertion(enabled);
  scheduleChange();
}

void SettingsViewModel::setHistoryEnabled(bool enabled) {
  if (model_->canEdit() && model_->history) model_->history->setEnabled(enabled);
  scheduleChange();
}

// With no stored entries no question is raised, in line with the disabled button.
void SettingsViewModel::requestClearHistory() {
  if (model_->canEdit() && model_->history && !model_->history->entries().empty()) confirmClear_ = true;
  scheduleChange();
}

// Acts only on a question that was raised, so a call without a pending request clears nothing.
void SettingsViewModel::confirmClearHistory() {
  if (confirmClear_ && model_->history) model_->history->clearAll();
  dismissClearHistory();
}

void SettingsViewModel::dismissClearHistory() {
  confirmClear_ = false;
  scheduleChange();
}

void SettingsViewModel::openMicrophoneSettings() {
  model_->openMicrophoneSettings();
  scheduleChange();
}

void SettingsViewModel::openAccessibilitySettings() {
  model_->openAccessibilitySettings();
  scheduleChange();
}

}  // namespace murmly
