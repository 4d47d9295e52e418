/*
 * Builds the status item's menu once and keeps its icon, titles and enabled states in step with
 * the app state, the text editor and the model store. create() constructs the object and then runs
 * build(), which makes the menu items, shows the current values and registers for changes.
 * Callbacks hold the controller weakly and lead to the show and refresh methods; opening the menu
 * repeats the refreshes for values that may have moved in between. A notice takes precedence over
 * the phase in both icon and first line until its timer clears it. The windows and the update
 * command are attached later through setters.
 */
#include "ui/StatusItemController.h"

#include <utility>

#include "support/Error.h"
#include "support/Logger.h"

namespace murmly {
namespace {

const Logger& logger() {
  // The reference is looked up on first use and kept for later calls.
  static const Logger& log = appLogger("statusitem");
  return log;
}

StatusSymbol symbolOf(const AppState::Phase& phase) {
  switch (phase.kind()) {
    case AppState::Phase::Kind::idle:
      return StatusSymbol::mic;
    case AppState::Phase::Kind::recording:
      return StatusSymbol::micFill;
    case AppState::Phase::Kind::processing:
    case AppState::Phase::Kind::inserting:
      return StatusSymbol::waveform;
    case AppState::Phase::Kind::error:
      return StatusSymbol::exclamationmarkTriangle;
  }
  return StatusSymbol::mic;
}

StatusSymbol symbolOf(AppState::Notice notice) {
  switch (notice) {
    case AppState::Notice::nothingCaptured:
      return StatusSymbol::micSlash;
    case AppState::Notice::nothingHeard:
      return StatusSymbol::waveformSlash;
    case AppState::Notice::captureCapReached:
      return StatusSymbol::clock;
  }
  return StatusSymbol::mic;
}

std::string editingStatusText(bool enabled, const LocalTextEditor::State& state) {
  using Kind = LocalTextEditor::State::Kind;
  // Tested before `enabled`, so a download stays visible while editing is switched off: disabled
  // at 40 percent reads "Downloading… 40%", whereas disabled and ready reads "Off".
  if (state.kind() == Kind::downloading) return "Downloading\u2026 " + std::to_string(state.percent()) + "%";
  if (!enabled) return "Off";
  switch (state.kind()) {
    case Kind::downloading:
      break;
    case Kind::missing:
      return "Model Required";
    case Kind::installed:
      return "Downloaded";
    case Kind::loading:
      return "Loading\u2026";
    case Kind::ready:
      return "Ready";
    case Kind::failed:
      return "Unavailable";
  }
  return {};
}

// Sleeps on the task's executor; a cancelled sleep ends early and is otherwise ignored.
Task<void> pause(Duration duration) {
  try {
    co_await sleepFor(duration);
  } catch (const CancellationError&) {
  }
}

}  // namespace

std::shared_ptr<StatusItemController> StatusItemController::create(Executor& main, AppState& appState,
                                                                   TextInserting& textInserter,
                                                                   TriggerKeyEngine& triggerKeyEngine,
                                                                   ModelStoring& modelStore,
                                                                   LocalTextEditor& textEditor,
                                                                   StatusItemEnvironment environment) {
  std::shared_ptr<StatusItemController> controller(new StatusItemController(
      main, appState, textInserter, triggerKeyEngine, modelStore, textEditor, std::move(environment)));
  // build() hands out weak_from_this(), which is empty inside a constructor. It therefore runs as
  // a second step, once the shared_ptr owns the object.
  controller->build();
  return controller;
}

StatusItemController::StatusItemController(Executor& main, AppState& appState, TextInserting& textInserter,
                                           TriggerKeyEngine& triggerKeyEngine, ModelStoring& modelStore,
                                           LocalTextEditor& textEditor, StatusItemEnvironment environment)
    : main_(main),
      appState_(appState),
      textInserter_(textInserter),
      triggerKeyEngine_(triggerKeyEngine),
      modelStore_(modelStore),
      textEditor_(textEditor),
      environment_(std::move(environment)) {}

void StatusItemController::build() {
  statusItem_ = environment_.statusBar.makeStatusItem();
  // Comes before the rest of build() because the show and refresh methods dereference the item
  // pointers and speechModels_ that are set here.
  buildMenu();
  std::weak_ptr<StatusItemController> weak = weak_from_this();
  statusItem_->menu().setWillOpen([weak] {
    if (auto self = weak.lock()) self->menuWillOpen();
  });
  showPhase(appState_.phase());
  refreshTriggerLine();

  textEditor_.setDidChange([weak] {
    if (auto self = weak.lock()) self->refreshEditingItems();
  });
  refreshEditingItems();

  // AppState and the menu take the snapshot first, then the settings window if one is attached.
  // The pointer is read on each change, so a window set after build() receives later snapshots
  // too.
  modelStore_.setDidChange([weak](const ModelStoreSnapshot& snapshot) {
    auto self = weak.lock();
    if (!self) return;
    self->showModelSnapshot(snapshot);
    if (self->settingsWindow_) self->settingsWindow_->modelStoreDidChange(snapshot);
  });
  showModelSnapshot(modelStore_.snapshot());

  phaseCancellable_ = appState_.subscribePhase([weak](const AppState::Phase& phase) {
    if (auto self = weak.lock()) self->showPhase(phase);
  });
  lastFormattedTextCancellable_ = appState_.lastFormattedText.subscribe([weak](const std::optional<std::string>& text) {
    // "Copy Last Transcription" can be clicked only while there is a text to copy.
    if (auto self = weak.lock()) self->copyLastTranscriptionItem_->setEnabled(text.has_value());
  });
  noticeCancellable_ = appState_.notice.subscribe([weak](const std::optional<AppState::Notice>& notice) {
    if (auto self = weak.lock()) self->showNotice(notice);
  });
}

// Adds an item that calls a member function through a weak pointer, so a click after the
// controller is gone does nothing. The menu holds the item; buildMenu() keeps addresses of
// returned items, so they must stay in place while further items are added.
StatusMenuItem& StatusItemController::addAction(StatusMenu& menu, const std::string& title,
                                                void (StatusItemController::*action)()) {
  StatusMenuItem& item = menu.addItem(title);
  item.setAction([weak = weak_from_this(), action] {
    if (auto self = weak.lock()) ((*self).*action)();
  });
  return item;
}

void StatusItemController::buildMenu() {
  StatusMenu& menu = statusItem_->menu();
  phaseMenuItem_ = &menu.addItem("");
  phaseMenuItem_->setEnabled(false);
  triggerKeyMenuItem_ = &menu.addItem("");
  triggerKeyMenuItem_->setEnabled(false);
  grantAccessibilityItem_ = &addAction(menu, "Grant Accessibility\u2026", &StatusItemController::grantAccessibility);
  speechModelMenuItem_ = &menu.addItem("");
  speechModels_ = SpeechModelMenu::create(main_, modelStore_, *speechModelMenuItem_);
  editingToggle_ = &addAction(menu, "Improve Text (Experimental)", &StatusItemController::toggleEditing);
  editingStatus_ = &menu.addItem("");
  editingStatus_->submenu();
  menu.addSeparator();
  addAction(menu, "Simulate Dictation", &StatusItemController::simulateDictation);
  copyLastTranscriptionItem_ =
      &addAction(menu, "Copy Last Transcription", &StatusItemController::copyLastTranscription);
  historyItem_ = &addAction(menu, "Dictation History\u2026", &StatusItemController::openHistory);
  historyItem_->setKeyEquivalent("y");
  // Hidden until setHistoryWindow() supplies a window, which updates the same flag.
  historyItem_->setHidden(historyWindow_ == nullptr);
  menu.addSeparator();
  // The count before the item is added equals the index it will get: with a count of 11, Settings
  // sits at 11 and "Check for Updates…" is later inserted at 12. An item inserted above Settings
  // after this point would make the stored index stale.
  settingsIndex_ = menu.count();
  settingsItem_ = &addAction(menu, "Settings\u2026", &StatusItemController::openSettings);
  settingsItem_->setKeyEquivalent(",");
  menu.addSeparator();
  addAction(menu, "Quit Murmly", &StatusItemController::quit).setKeyEquivalent("q");
  // This desktop has no application menu bar to put a second "Settings…" into.
}

void StatusItemController::setSwitchModel(std::function<void(const SpeechModelID&)> switchModel) {
  // Requires the menu to be built, since speechModels_ is created in buildMenu(); create() ensures
  // that for its callers.
  speechModels_->switchModel = std::move(switchModel);
}

void StatusItemController::setHistoryWindow(HistoryWindowPresenting* window) {
  // The window is not owned. It must stay valid until it is replaced here, and null both hides the
  // item and makes openHistory() do nothing.
  historyWindow_ = window;
  historyItem_->setHidden(window == nullptr);
}

void StatusItemController::setSettingsWindow(SettingsWindowPresenting* window) { settingsWindow_ = window; }

void StatusItemController::addCheckForUpdatesItem(CheckForUpdatesCommand command) {
  // The first command wins; a repeated call neither adds a second item nor replaces the stored
  // functions.
  if (checkForUpdatesItem_) return;
  checkForUpdates_ = std::move(command);
  checkForUpdatesItem_ = &statusItem_->menu().insertItem(settingsIndex_ + 1, "Check for Updates\u2026");
  checkForUpdatesItem_->setAction([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->checkForUpdates_->checkForUpdates) self->checkForUpdates_->checkForUpdates();
  });
  // Without a canCheckForUpdates function the item stays enabled. With one, the answer is asked
  // again each time the menu opens.
  checkForUpdatesItem_->setEnabled(!checkForUpdates_->canCheckForUpdates || checkForUpdates_->canCheckForUpdates());
}

void StatusItemController::menuWillOpen() {
  refreshTriggerLine();
  refreshEditingItems();
  // refresh() has to precede the snapshot() call on the next line, so that the menu is drawn from
  // what the store holds after it.
  modelStore_.refresh();
  showModelSnapshot(modelStore_.snapshot());
  if (checkForUpdatesItem_ && checkForUpdates_->canCheckForUpdates) {
    checkForUpdatesItem_->setEnabled(checkForUpdates_->canCheckForUpdates());
  }
}

void StatusItemController::showPhase(const AppState::Phase& phase) {
  // A notice keeps the icon and the first line until it is cleared.
  if (appState_.notice.get()) return;
  applyPhase(phase);
}

void StatusItemController::applyPhase(const AppState::Phase& phase) {
  const std::string text = phase.statusLine();
  statusItem_->setImage(symbolOf(phase), text);
  phaseMenuItem_->setTitle(text);
}

void StatusItemController::showNotice(const std::optional<AppState::Notice>& notice) {
  // Stops the previous notice's timer. Left running, it would clear a newer notice before that one
  // had its full kNoticeDuration.
  if (noticeTask_) {
    noticeTask_->cancel();
    noticeTask_.reset();
  }
  if (!notice) {
    // Delivered before AppState stores it: the field still holds the notice being cleared, so
    // the phase is shown without asking it.
    applyPhase(appState_.phase());
    return;
  }
  const std::string text = userFacingText(*notice);
  statusItem_->setImage(symbolOf(*notice), text);
  phaseMenuItem_->setTitle(text);
  auto clear = [weak = weak_from_this()]() -> Task<void> {
    try {
      co_await sleepFor(kNoticeDuration);
    } catch (const CancellationError&) {
      co_return;
    }
    // The sleep may have finished just before the cancellation, in which case nothing is thrown.
    // This check keeps an outdated timer from clearing the notice that replaced its own.
    if (isTaskCancelled()) co_return;
    // Assigning nullopt reaches showNotice() through the subscription, which releases this task's
    // handle and puts the phase back on the icon and first line.
    if (auto self = weak.lock()) self->appState_.notice = std::nullopt;
  };
  noticeTask_ = murmly::launch(main_, clear);
}

void StatusItemController::refreshTriggerLine() {
  // Trust is asked anew on each call. While it is missing, the line shows the requirement in place
  // of the key and the grant item becomes visible; once given, that item is hidden again.
  const bool trusted = triggerKeyEngine_.isAccessibilityTrusted();
  triggerKeyMenuItem_->setTitle(trusted ? "Trigger Key: " + triggerKeyEngine_.configuration().binding.displayName()
                                        : "Accessibility required");
  grantAccessibilityItem_->setHidden(trusted);
}

void StatusItemController::refreshEditingItems() {
  const bool enabled = textEditor_.enabled().get();
  const LocalTextEditor::State state = textEditor_.state().get();
  editingToggle_->setChecked(enabled);
  editingStatus_->setTitle("Text Editing: " + editingStatusText(enabled, state));

  StatusMenu& menu = editingStatus_->submenu();
  // The items depend on the state, so the submenu is emptied and filled again instead of being
  // patched. Pointers to its items must not be kept between calls.
  menu.removeAll();
  menu.addItem("Qwen3.5-2B \u00b7 On this Mac").setEnabled(false);
  menu.addItem("Experimental \u2014 review important text").setEnabled(false);
  if (!textEditor_.lastResult().empty()) menu.addItem(textEditor_.lastResult()).setEnabled(false);

  using Kind = LocalTextEditor::State::Kind;
  switch (state.kind()) {
    case Kind::downloading:
      addAction(menu, "Cancel Download", &StatusItemController::cancelEditingDownload);
      break;
    case Kind::missing:
      addAction(menu, "Download Qwen3.5-2B (1.75 GB)\u2026", &StatusItemController::downloadEditingModel);
      break;
    case Kind::installed:
    case Kind::loading:
    case Kind::ready:
      break;
    case Kind::failed:
      // Files on disk mean that loading can be tried again without a download, so both actions are
      // offered. If they are absent, or no function was supplied to tell, only the download is.
      if (environment_.isEditingModelInstalled && environment_.isEditingModelInstalled()) {
        addAction(menu, "Download Model Again (1.75 GB)\u2026", &StatusItemController::downloadEditingModel);
        addAction(menu, "Retry Loading", &StatusItemController::retryEditingModel);
      } else {
        addAction(menu, "Retry Download (1.75 GB)\u2026", &StatusItemController::downloadEditingModel);
      }
      break;
  }
}

void StatusItemController::showModelSnapshot(const ModelStoreSnapshot& snapshot) {
  appState_.applyModelSnapshot(snapshot);
  speechModels_->show(snapshot);
}

void StatusItemController::grantAccessibility() {
  if (environment_.openAccessibilitySettings) environment_.openAccessibilitySettings();
}

// Leaves the check mark alone; refreshEditingItems() sets it from the editor's own value.
void StatusItemController::toggleEditing() { textEditor_.setEnabled(!textEditor_.enabled().get()); }

void StatusItemController::downloadEditingModel() { textEditor_.download(); }

void StatusItemController::retryEditingModel() { textEditor_.prepare(); }

void StatusItemController::cancelEditingDownload() { textEditor_.cancelDownload(); }

void StatusItemController::simulateDictation() {
  auto simulate = [weak = weak_from_this()]() -> Task<void> {
    // Held strongly for the whole run, unlike in the notice timer: `state` and the inserter are
    // reached through the controller across several waits, so it must live until the last step.
    auto self = weak.lock();
    if (!self) co_return;
    // No audio, no transcription, no history: the phases and one insertion only. A refused
    // transition leaves the phase as it is and the steps go on.
    AppState& state = self->appState_;
    state.transition(AppState::Phase::recording(false));
    // pause() swallows cancellation, so a cancelled wait is merely shortened and the sequence
    // still goes on to the idle transition.
    co_await pause(kSimulationStep);
    state.transition(AppState::Phase::processing());
    co_await pause(kSimulationStep);
    state.transition(AppState::Phase::inserting());
    co_await self->textInserter_.insert(kSimulatedText);
    co_await pause(kSimulationStep);
    state.transition(AppState::Phase::idle());
  };
  simulationTask_ = murmly::launch(main_, simulate);
}

void StatusItemController::copyLastTranscription() {
  const std::optional<std::string>& text = appState_.lastFormattedText.get();
  // Checks again for a missing text, so the method does not depend on the item being disabled.
  if (!text) return;
  // A failed write is logged and not shown to the user. The text itself is kept out of the log
  // message.
  if (!environment_.pasteboard.write(*text, {})) {
    logger().error("Could not copy the last transcription: the clipboard could not be written");
  }
}

void StatusItemController::openHistory() {
  if (historyWindow_) historyWindow_->show();
}

void StatusItemController::openSettings() {
  // canEdit() is asked at the click, since the item itself stays enabled while settings are
  // locked.
  if (!settingsWindow_ || !settingsWindow_->canEdit()) return;
  settingsWindow_->show();
}

void StatusItemController::quit() {
  if (environment_.quit) environment_.quit();
}

}  // namespace murmly
