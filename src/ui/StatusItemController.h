#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "formatting/LocalTextEditor.h"
#include "insertion/PasteboardWriting.h"
#include "pipeline/AppState.h"
#include "pipeline/TextInserting.h"
#include "platform/statusitem/StatusItem.h"
#include "speech/ModelStoring.h"
#include "support/Executor.h"
#include "support/Published.h"
#include "support/Task.h"
#include "trigger/TriggerKeyEngine.h"
#include "ui/SpeechModelMenu.h"
#include "ui/WindowPresenting.h"

namespace murmly {

// What the status item uses besides the application's objects.
struct StatusItemEnvironment {
  StatusBar& statusBar;
  // The general clipboard, which "Copy Last Transcription" writes.
  PasteboardWriting& pasteboard;
  // Ends the program: the event loop stops and the composition root shuts down.
  std::function<void()> quit;
  // Opens the desktop's accessibility settings (AccessibilityPermissionMonitor::openSettingsPane).
  std::function<void()> openAccessibilitySettings;
  // Whether the editing model's files are all present (EditingModelFiles::isInstalled of the
  // editor's folder).
  std::function<bool()> isEditingModelInstalled;
};

// The update controller's menu command: what choosing it does, and whether it may be chosen now
// (asked whenever the menu opens).
struct CheckForUpdatesCommand {
  std::function<void()> checkForUpdates;
  std::function<bool()> canCheckForUpdates;
};

// The program's presence in the desktop's status area: one icon whose picture and first menu
// line follow the dictation phase or, for two seconds, a notice; and the status menu with the
// trigger key, the Accessibility prompt, the speech models (SpeechModelMenu), the local-editing
// switch and the editing model's status, a simulated dictation, copying of the last text, the
// history and settings windows and quitting. It also carries the speech-model store's changes
// into the application state.
//
// Main thread only (`main`): menu actions, the subscriptions (run synchronously when AppState
// publishes), the notice and simulation tasks. Made through create(); the callbacks it hands to
// the editor and the store hold it weakly. Everything given to create() must outlive it.
class StatusItemController final : public std::enable_shared_from_this<StatusItemController> {
 public:
  static std::shared_ptr<StatusItemController> create(Executor& main, AppState& appState, TextInserting& textInserter,
                                                      TriggerKeyEngine& triggerKeyEngine, ModelStoring& modelStore,
                                                      LocalTextEditor& textEditor, StatusItemEnvironment environment);
  StatusItemController(const StatusItemController&) = delete;
  StatusItemController& operator=(const StatusItemController&) = delete;

  // How long a notice replaces the phase.
  static constexpr Duration kNoticeDuration = std::chrono::seconds(2);
  // Each step of the simulated dictation.
  static constexpr Duration kSimulationStep = std::chrono::milliseconds(700);
  static constexpr const char* kSimulatedText = "Murmly test insertion \u2713";

  // Set by the composition root: asks the model-switch coordinator to switch ("Use …").
  void setSwitchModel(std::function<void(const SpeechModelID&)> switchModel);
  // Set by the composition root; "Dictation History…" is hidden while there is none.
  void setHistoryWindow(HistoryWindowPresenting* window);
  // Set by the composition root; "Settings…" does nothing while there is none.
  void setSettingsWindow(SettingsWindowPresenting* window);
  // Puts "Check for Updates…" right after "Settings…".
  void addCheckForUpdatesItem(CheckForUpdatesCommand command);

  // Runs just before the menu is shown: refreshes the trigger line, the editing items and the
  // speech models (after asking the store to look at the disk again).
  void menuWillOpen();

  // The menu's actions.
  void grantAccessibility();
  void toggleEditing();
  void downloadEditingModel();
  void retryEditingModel();
  void cancelEditingDownload();
  void simulateDictation();
  void copyLastTranscription();
  void openHistory();
  void openSettings();
  void quit();

  SpeechModelMenu& speechModelMenu() { return *speechModels_; }

 private:
  StatusItemController(Executor& main, AppState& appState, TextInserting& textInserter,
                       TriggerKeyEngine& triggerKeyEngine, ModelStoring& modelStore, LocalTextEditor& textEditor,
                       StatusItemEnvironment environment);
  void build();
  void buildMenu();
  // A menu item whose action runs `action` on this controller while it exists.
  StatusMenuItem& addAction(StatusMenu& menu, const std::string& title, void (StatusItemController::*action)());

  void showPhase(const AppState::Phase& phase);
  void applyPhase(const AppState::Phase& phase);
  void showNotice(const std::optional<AppState::Notice>& notice);
  void refreshTriggerLine();
  void refreshEditingItems();
  void showModelSnapshot(const ModelStoreSnapshot& snapshot);

  Executor& main_;
  AppState& appState_;
  TextInserting& textInserter_;
  TriggerKeyEngine& triggerKeyEngine_;
  ModelStoring& modelStore_;
  LocalTextEditor& textEditor_;
  StatusItemEnvironment environment_;
  std::unique_ptr<StatusItem> statusItem_;
  std::shared_ptr<SpeechModelMenu> speechModels_;
  StatusMenuItem* phaseMenuItem_ = nullptr;
  StatusMenuItem* triggerKeyMenuItem_ = nullptr;
  StatusMenuItem* grantAccessibilityItem_ = nullptr;
  StatusMenuItem* speechModelMenuItem_ = nullptr;
  StatusMenuItem* editingToggle_ = nullptr;
  StatusMenuItem* editingStatus_ = nullptr;
  StatusMenuItem* copyLastTranscriptionItem_ = nullptr;
  StatusMenuItem* historyItem_ = nullptr;
  StatusMenuItem* settingsItem_ = nullptr;
  StatusMenuItem* checkForUpdatesItem_ = nullptr;
  // Where "Settings…" stands in the status menu.
  std::size_t settingsIndex_ = 0;
  std::optional<CheckForUpdatesCommand> checkForUpdates_;
  Subscription phaseCancellable_;
  Subscription lastFormattedTextCancellable_;
  Subscription noticeCancellable_;
  std::optional<Task<void>> noticeTask_;
  std::optional<Task<void>> simulationTask_;
  HistoryWindowPresenting* historyWindow_ = nullptr;
  SettingsWindowPresenting* settingsWindow_ = nullptr;
};

}  // namespace murmly
