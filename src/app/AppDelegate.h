#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "formatting/LocalTextEditor.h"
#include "insertion/InsertionGraph.h"
#include "pipeline/AppState.h"
#include "pipeline/AudioCapturing.h"
#include "pipeline/DictationHistoryStore.h"
#include "pipeline/DictationSessionCoordinator.h"
#include "pipeline/Transcribing.h"
#include "speech/ModelStoring.h"
#include "speech/ModelSwitchCoordinator.h"
#include "support/Executor.h"
#include "support/Published.h"
#include "support/Task.h"
#include "support/UserDefaults.h"
#include "trigger/SpeechModelReadiness.h"
#include "trigger/TriggerEffectHandler.h"
#include "trigger/TriggerKeyEngine.h"
#include "ui/AppUpdateController.h"
#include "ui/DictationHUDController.h"
#include "ui/WindowPresenting.h"
#include "ui/HUDPresentation.h"
#include "ui/SettingsModel.h"
#include "ui/SettingsWindow.h"
#include "ui/StatusItemController.h"

namespace murmly {

// The objects every start needs, made before launching (production: makeDesktopComponents()).
struct AppComponents {
  std::shared_ptr<TriggerKeyEngine> triggerKeyEngine;
  std::shared_ptr<AudioCapturing> audioCaptureEngine;
  std::shared_ptr<Transcribing> transcriber;
  std::shared_ptr<LocalTextEditor> textEditor;
  std::shared_ptr<DictationHistoryStore> historyStore;
  std::shared_ptr<ModelStoring> modelStore;
};

// The software updater and how this build identifies itself to it; without `makeUpdater` no
// update controller is made.
struct UpdateServices {
  SoftwareUpdaterFactory makeUpdater;
  AppUpdateController::Identity identity;
  AppUpdateController::ShowAlert showAlert;
};

// What the settings model reads and opens on the desktop besides Murmly's own objects.
struct SettingsPlatform {
  AudioSystem& audio;
  SystemKeyboard& keyboard;
  LoginItemService& loginItems;
  std::function<bool()> openMicrophonePane;
  std::function<void()> openAccessibilityPane;
};

// What the launch builds on besides the components. Everything here must outlive the delegate.
struct AppServices {
  Executor& main;
  // Where the speech model's activation and the session's formatting run: the shared workers
  // in production.
  Executor& workers;
  UserDefaults& defaults;
  // The desktop adapters the insertion graph runs on.
  InsertionAdapters insertionAdapters;
  HUDWindowSystem& hudWindowSystem;
  // The desktop's status area, where the status item and its menu live.
  StatusBar& statusBar;
  // Ends the event loop ("Quit Murmly"); whoever runs the loop then calls terminate().
  std::function<void()> quit;
  UpdateServices updates = {};
  // The desktop services of the settings window; none: no settings model or window is built.
  const SettingsPlatform* settings = nullptr;
};

// The trigger admission's view of the speech-model store.
class ModelStoreReadiness final : public SpeechModelReadiness {
 public:
  explicit ModelStoreReadiness(ModelStoring& store) : store_(store) {}
  void refresh() override { store_.refresh(); }
  ModelAvailability availability() const override { return store_.availability(); }
  std::string activeModelName() const override { return store_.activeModelName(); }

 private:
  ModelStoring& store_;
};

// The composition root of a dictation session on the desktop: holds every long-lived object,
// builds the launch-time graph in its fixed order, connects the callbacks, runs the
// microphone-level and speech-model activation tasks, starts the trigger keys last, and stops
// what it started on quit. Main thread only.
class AppDelegate {
 public:
  AppDelegate(AppServices services, AppComponents components);
  // Runs terminate() when launch() ran and terminate() did not.
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Builds the launch-time objects and starts the trigger engine. Once.
  void launch();
  // Hides the HUD at once, stops the trigger engine, cancels any dictation and shuts the capture
  // engine down, in that order; then ends the tasks the launch started. Once; later calls and
  // calls before launch() only shut the capture engine down (the first time).
  void terminate();

  // True exactly while the session coordinator holds a processing task.
  bool isProcessing() const;

  AppState* appState() const { return appState_.get(); }
  const AppComponents& components() const { return components_; }
  DictationSessionCoordinator* sessionCoordinator() const { return sessionCoordinator_.get(); }
  TriggerEffectHandler* triggerEffectHandler() const { return triggerEffectHandler_.get(); }
  TextInserting* textInserter() const;
  DictationHUDController* hudController() const { return hudController_.get(); }
  ModelSwitchCoordinator* switchCoordinator() const { return switchCoordinator_.get(); }
  StatusItemController* statusItemController() const { return statusItemController_.get(); }
  AppUpdateController* updateController() const { return updateController_.get(); }
  // Opens the dictation history window (made on first show) over the history store.
  HistoryWindowPresenting* historyWindow() const { return historyWindow_.get(); }
  SettingsModel* settingsModel() const { return settingsModel_.get(); }
  // What "Settings…" opens; nullptr without settings services.
  SettingsWindowPresenting* settingsWindow() const { return settingsWindow_.get(); }

 private:
  void startMicrophoneLevel();
  void activateSpeechModel();
  void logActiveModel();
  void makeSettings();

  AppServices services_;
  AppComponents components_;
  std::shared_ptr<AppState> appState_;
  std::unique_ptr<InsertionGraph> insertionGraph_;
  std::shared_ptr<DictationSessionCoordinator> sessionCoordinator_;
  std::unique_ptr<ModelStoreReadiness> modelReadiness_;
  std::shared_ptr<TriggerEffectHandler> triggerEffectHandler_;
  std::shared_ptr<ModelSwitchCoordinator> switchCoordinator_;
  std::shared_ptr<DictationHUDController> hudController_;
  std::unique_ptr<HistoryWindowPresenting> historyWindow_;
  std::shared_ptr<AppUpdateController> updateController_;
  std::shared_ptr<SettingsModel> settingsModel_;
  std::unique_ptr<SettingsWindowController> settingsWindow_;
  // Declared before the status item, which refers to the settings and history windows.
  std::shared_ptr<StatusItemController> statusItemController_;
  // The phase subscriptions: the tap's post-session flag (with the trigger callbacks) and the
  // switch coordinator's deferral.
  Subscription processingCancellable_;
  Subscription switchPhaseCancellable_;
  std::optional<Task<void>> microphoneLevelTask_;
  std::optional<Task<void>> activationTask_;
  bool launched_ = false;
  bool terminated_ = false;
  bool captureShutDown_ = false;
};

}  // namespace murmly
