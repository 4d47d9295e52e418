/*
 * Builds the running application out of ready-made services and components, and takes it down
 * again. launch() creates the state, insertion graph, session coordinator and UI controllers, each
 * from objects made before it, then connects callbacks between them and starts the trigger engine
 * as its last step. AppState is the shared hub: the microphone-level and activation tasks write to
 * it, and its phase changes drive the model switch coordinator. terminate() runs in the opposite
 * spirit, silencing the trigger engine and session before the capture engine, then dropping
 * callbacks, subscriptions and tasks. One launch and one termination are possible per object.
 */
#include "app/AppDelegate.h"

#include <exception>
#include <string>
#include <utility>

#include "audio/WarmupStatistics.h"
#include "formatting/EditingModelFiles.h"
#include "speech/SpeechModelStore.h"
#include "support/Error.h"
#include "support/Logger.h"
#include "trigger/TriggerWiring.h"
#include "ui/DictationHistoryWindow.h"

namespace murmly {
namespace {

// The static reference is bound on the first call, so later calls skip the category lookup.
const Logger& logger() {
  static const Logger& log = appLogger("audiocapture");
  return log;
}

// The 95th percentile of an audio start measured on the reference machine; a hold minimum below
// it lets a quick press end before the microphone delivers.
constexpr double kWarmupP95Seconds = 0.512;

}  // namespace

// Only stores what it is given; the graph stays empty, and the pointer accessors return null,
// until launch() runs.
AppDelegate::AppDelegate(AppServices services, AppComponents components)
    : services_(std::move(services)), components_(std::move(components)) {}

AppDelegate::~AppDelegate() {
  if (launched_) terminate();
}

// Before launch() there is no coordinator, and the short-circuit makes the answer false.
bool AppDelegate::isProcessing() const {
  return sessionCoordinator_ && sessionCoordinator_->processingTask().has_value();
}

TextInserting* AppDelegate::textInserter() const {
  return insertionGraph_ ? &insertionGraph_->coordinator() : nullptr;
}

void AppDelegate::launch() {
  // A terminated delegate can't be launched either: its capture engine has already been shut down.
  if (launched_ || terminated_) return;
  launched_ = true;
  Executor& main = services_.main;
  AppComponents& c = components_;

  // From here the order matters, because later constructors dereference earlier members. The
  // session coordinator, for instance, takes insertionGraph_->coordinator(), so building it first
  // would go through a null pointer.
  appState_ = std::make_shared<AppState>(main);

  insertionGraph_ =
      std::make_unique<InsertionGraph>(*appState_, services_.defaults, services_.insertionAdapters, services_.workers);

  // No fixed formatting deadline: the editor's own applies.
  sessionCoordinator_ = std::make_shared<DictationSessionCoordinator>(
      main, *appState_, *c.audioCaptureEngine, *c.transcriber, *c.textEditor, insertionGraph_->coordinator(),
      c.historyStore.get(), std::nullopt, &services_.workers);

  modelReadiness_ = std::make_unique<ModelStoreReadiness>(*c.modelStore);
  triggerEffectHandler_ = std::make_shared<TriggerEffectHandler>(*appState_, *modelReadiness_, *sessionCoordinator_);

  // Long-lived callbacks hold weak pointers, so they neither extend the life of the objects they
  // call nor form ownership cycles with them. Once the target is gone they do nothing or, like
  // isProcessing, answer false.
  std::weak_ptr<DictationSessionCoordinator> weakCoordinator = sessionCoordinator_;
  auto isProcessing = [weakCoordinator] {
    auto coordinator = weakCoordinator.lock();
    return coordinator && coordinator->processingTask().has_value();
  };
  switchCoordinator_ =
      ModelSwitchCoordinator::create(*appState_, c.modelStore, c.transcriber, isProcessing, services_.workers);

  std::weak_ptr<TriggerKeyEngine> weakEngine = c.triggerKeyEngine;
  // The HUD ends a session through the engine's tap controller instead of calling the session
  // coordinator itself; `cancel` is passed on unchanged.
  auto requestSessionEnd = [weakEngine](bool cancel) {
    if (auto engine = weakEngine.lock()) engine->tapController()->requestSessionEnd(cancel);
  };
  hudController_ =
      DictationHUDController::create(main, *appState_, requestSessionEnd, services_.hudWindowSystem, true);

  // Refreshed before the log line and before the availability check further down that decides
  // whether a model is activated.
  c.modelStore->refresh();
  logActiveModel();

  // The status item's copy command writes the general clipboard, as the degraded path does.
  std::shared_ptr<LocalTextEditor> editor = c.textEditor;
  statusItemController_ = StatusItemController::create(
      main, *appState_, insertionGraph_->coordinator(), *c.triggerKeyEngine, *c.modelStore, *c.textEditor,
      StatusItemEnvironment{services_.statusBar, services_.insertionAdapters.degradedPathPasteboard, services_.quit,
                            [] { AccessibilityPermissionMonitor::openSettingsPane(); },
                            [editor] { return EditingModelFiles::isInstalled(editor->directory()); }});

  // Copies from the history go to the same clipboard insertion pastes through.
  historyWindow_ = std::make_unique<DictationHistoryWindowController>(main, *c.historyStore,
                                                                      services_.insertionAdapters.clipboardWriter);

  if (services_.updates.makeUpdater) {
    updateController_ = AppUpdateController::create(main, *appState_, isProcessing, services_.updates.identity,
                                                    services_.updates.makeUpdater, services_.updates.showAlert);
    std::weak_ptr<AppUpdateController> weakUpdates = updateController_;
    // A check in progress counts as installing too, not just the relaunch gate's own state.
    // Without an updater this hook is left as the handler made it.
    triggerEffectHandler_->isInstallingUpdate = [weakUpdates] {
      auto updates = weakUpdates.lock();
      return updates && (updates->isChecking() || updates->relaunchGate().isInstalling());
    };
  }

  if (c.textEditor->enabled().get()) c.textEditor->prepare();
  // Has to follow the creation of switchCoordinator_, which it captures weakly, and precede
  // setSettingsWindow() below, which would otherwise be handed a null window.
  makeSettings();

  statusItemController_->setSwitchModel([weakSwitch = std::weak_ptr<ModelSwitchCoordinator>(switchCoordinator_)](
                                            const SpeechModelID& id) {
    if (auto coordinator = weakSwitch.lock()) coordinator->requestSwitch(id);
  });
  // The status item receives plain pointers here and owns neither window; the settings one is null
  // when no settings services were supplied.
  statusItemController_->setHistoryWindow(historyWindow_.get());
  statusItemController_->setSettingsWindow(settingsWindow_.get());
  if (updateController_) {
    std::weak_ptr<AppUpdateController> weakUpdates = updateController_;
    statusItemController_->addCheckForUpdatesItem(CheckForUpdatesCommand{
        [weakUpdates] {
          if (auto updates = weakUpdates.lock()) updates->checkForUpdates();
        },
        [weakUpdates] {
          auto updates = weakUpdates.lock();
          return updates && updates->validateMenuItem();
        }});
  }

  // The trigger callbacks, the tap's post-session subscription, the secure-input and
  // Accessibility callbacks and the capture callbacks.
  processingCancellable_ = wireTriggerKeys(
      {*appState_, *c.audioCaptureEngine, c.triggerKeyEngine, triggerEffectHandler_, sessionCoordinator_, {}});
  std::weak_ptr<ModelSwitchCoordinator> weakSwitch = switchCoordinator_;
  // The subscription is kept in a member so that terminate() can end it by replacing it.
  switchPhaseCancellable_ = appState_->subscribePhase([weakSwitch](const AppState::Phase& phase) {
    if (auto coordinator = weakSwitch.lock()) coordinator->phaseDidChange(phase);
  });

  startMicrophoneLevel();
  // With any other availability no activation task starts here, and activationTask_ stays empty.
  if (c.modelStore->availability().kind() == ModelAvailability::Kind::ready) activateSpeechModel();

  const double holdMinimum = c.triggerKeyEngine->configuration().timing.holdMinimum;
  // Only logs; a short hold minimum is neither corrected nor a reason to stop the launch.
  if (auto warning = holdMinimumWarning(holdMinimum, kWarmupP95Seconds)) logger().error("%{public}s", *warning);

  // Last, so that a key press can't arrive before the callbacks and the objects behind them exist.
  c.triggerKeyEngine->start();
}

void AppDelegate::makeSettings() {
  if (services_.settings == nullptr) return;
  const SettingsPlatform& platform = *services_.settings;
  AppComponents& c = components_;
  std::weak_ptr<DictationSessionCoordinator> weakCoordinator = sessionCoordinator_;
  auto isProcessing = [weakCoordinator] {
    auto coordinator = weakCoordinator.lock();
    return coordinator && coordinator->processingTask().has_value();
  };
  settingsModel_ = SettingsModel::create(
      {appState_, c.textEditor, c.modelStore, c.triggerKeyEngine, services_.defaults, isProcessing},
      {services_.main, platform.audio, platform.keyboard, platform.loginItems, platform.openMicrophonePane,
       platform.openAccessibilityPane});
  std::weak_ptr<ModelSwitchCoordinator> weakSwitch = switchCoordinator_;
  // Takes the same requestSwitch() route as the status item's menu, so both entry points share the
  // coordinator's handling.
  settingsModel_->switchModel = [weakSwitch](const SpeechModelID& id) {
    if (auto coordinator = weakSwitch.lock()) coordinator->requestSwitch(id);
  };
  settingsModel_->history = c.historyStore;
  settingsWindow_ = std::make_unique<SettingsWindowController>(
      settingsModel_, settingsVersionText(MURMLY_VERSION, MURMLY_VERSION));
}

void AppDelegate::logActiveModel() {
  ModelStoring& store = *components_.modelStore;
  // Stays as the logged folder when the store has no active descriptor.
  std::string folder = "an unknown directory";
  if (auto descriptor = store.activeDescriptor()) {
    folder = (SpeechModelStore::modelsRoot() / descriptor->storage.repoFolder).string();
  }
  logger().info("%{public}s at %{public}s", store.availability().statusLine(store.activeModelName()), folder);
}

void AppDelegate::startMicrophoneLevel() {
  std::weak_ptr<AppState> weakState = appState_;
  AsyncStream<AudioChunk> chunks = components_.audioCaptureEngine->chunks();
  auto copyLevels = [weakState, chunks]() -> Task<void> {
    // Locked once, before the loop, so the running task keeps AppState alive until the stream ends
    // or the task is cancelled.
    auto state = weakState.lock();
    if (!state) co_return;
    while (true) {
      std::optional<AudioChunk> chunk = co_await chunks.next();
      // An empty optional marks the end of the stream.
      if (!chunk) co_return;
      state->micLevel = chunk->level;
    }
  };
  microphoneLevelTask_ = murmly::launch(services_.main, copyLevels);
}

void AppDelegate::activateSpeechModel() {
  // Set before the task is launched, so it can't overwrite a result the task has already
  // published.
  appState_->asrReadiness = ASRReadiness::preparing();
  std::weak_ptr<AppState> weakState = appState_;
  std::shared_ptr<Transcribing> transcriber = components_.transcriber;
  // A store without an active descriptor falls back to the balanced model.
  SpeechModelDescriptor descriptor =
      components_.modelStore->activeDescriptor().value_or(SpeechModelDescriptor::balanced());
  Executor& main = services_.main;
  auto activate = [weakState, transcriber, descriptor, &main]() -> Task<void> {
    // The error text is carried out of the handler because C++ forbids co_await inside a catch
    // block, and the hop to the main executor comes afterwards.
    std::optional<std::string> failure;
    try {
      co_await transcriber->activate(descriptor);
    } catch (const CancellationError&) {
      // Cancellation is not a failure: nothing is logged and the readiness stays at preparing.
      co_return;
    } catch (...) {
      failure = localizedDescription(std::current_exception());
    }
    if (failure) logger().error("Speech model preparation failed: %{public}s", *failure);
    // The task has been running on a worker; AppState is touched only after returning to the main
    // executor.
    co_await resumeOn(main);
    auto state = weakState.lock();
    if (!state) co_return;
    state->asrReadiness = failure ? ASRReadiness::failed(*failure) : ASRReadiness::ready();
  };
  // Off the main thread, so the HUD stays responsive while the model loads and warms up.
  activationTask_ = murmly::launch(services_.workers, activate);
}

// Called before launch(), this shuts down the capture engine, returns at the second launched_
// check and leaves terminated_ set, so a following launch() does nothing. After a launch, an
// explicit call makes the destructor's call return at once.
void AppDelegate::terminate() {
  if (terminated_) return;
  terminated_ = true;
  TriggerKeyEngine& engine = *components_.triggerKeyEngine;
  if (launched_) {
    hudController_->hide(true);
    // Stopped before the session is cancelled, so that no new key press starts another one in
    // between.
    engine.stop();
    sessionCoordinator_->cancelSession();
  }
  if (!captureShutDown_) {
    captureShutDown_ = true;
    components_.audioCaptureEngine->shutdown();
  }
  if (!launched_) return;
  // Nothing the stopped engine or the capture engine still has queued may reach the graph.
  engine.onTriggerDown = nullptr;
  engine.onTriggerUp = nullptr;
  engine.onDoubleTap = nullptr;
  engine.onCancel = nullptr;
  engine.onError = nullptr;
  engine.onSecureInputChange = nullptr;
  engine.onAccessibilityChange = nullptr;
  components_.audioCaptureEngine->setOnCapReached(nullptr);
  components_.audioCaptureEngine->setOnError(nullptr);
  // Assigning an empty Subscription releases the one held, which cuts the phase callbacks off.
  processingCancellable_ = Subscription();
  switchPhaseCancellable_ = Subscription();
  if (microphoneLevelTask_) microphoneLevelTask_->cancel();
  // Empty if the model was not ready at launch, hence the check.
  if (activationTask_) activationTask_->cancel();
  // Its scheduled checks and a check in flight end with it.
  updateController_.reset();
}

}  // namespace murmly
