/*
 * Keeps published copies of the settings and passes each change on to the defaults, the trigger
 * engine or a desktop service. An edit first has to get past canEdit(), then reaches its backing
 * store, and only then the published field, so a reader of the field finds the value already
 * stored. Downloads, deletions and the microphone request run as tasks on the main executor. They
 * hold this object weakly, so closing it is not delayed by slow work, and they look it up again
 * before reporting.
 */
#include "ui/SettingsModel.h"

#include <exception>
#include <utility>

#include "support/Error.h"
#include "support/Logger.h"
#include "support/Task.h"

namespace murmly {
namespace {

const Logger& logger() {
  static const Logger& log = appLogger("settings");
  return log;
}

}  // namespace

// The object must be owned by a shared_ptr, because the tasks below rely on weak_from_this(),
// which yields an empty pointer otherwise.
std::shared_ptr<SettingsModel> SettingsModel::create(Dependencies dependencies, SettingsModelServices services) {
  return std::shared_ptr<SettingsModel>(new SettingsModel(std::move(dependencies), std::move(services)));
}

// The trigger and snapshot read through pointers that later initialisers move away. Members are
// initialised in the order the class declares them, not in the order of this list, so trigger has
// to stay declared before triggerEngine_ and snapshot before models_.
SettingsModel::SettingsModel(Dependencies dependencies, SettingsModelServices services)
    : trigger(dependencies.triggerEngine->configuration()),
      inputUID(dependencies.defaults.stringForKey(kInputDeviceUIDKey).value_or("")),
      snapshot(dependencies.models->snapshot()),
      appState_(std::move(dependencies.appState)),
      textEditor_(std::move(dependencies.textEditor)),
      models_(std::move(dependencies.models)),
      triggerEngine_(std::move(dependencies.triggerEngine)),
      defaults_(dependencies.defaults),
      insertion_(dependencies.defaults),
      isProcessing_(std::move(dependencies.isProcessing)),
      services_(std::move(services)) {
  restoreClipboard.set(insertion_.restoreClipboardEnabled());
  preciseInsertion.set(insertion_.preciseInsertionEnabled());
  loginStatus.set(services_.loginItems.status());
  Executor& main = services_.main;
  trigger.confineTo(main, "SettingsModel.trigger");
  inputUID.confineTo(main, "SettingsModel.inputUID");
  devices.confineTo(main, "SettingsModel.devices");
  restoreClipboard.confineTo(main, "SettingsModel.restoreClipboard");
  preciseInsertion.confineTo(main, "SettingsModel.preciseInsertion");
  loginStatus.confineTo(main, "SettingsModel.loginStatus");
  microphoneStatus.confineTo(main, "SettingsModel.microphoneStatus");
  accessibilityGranted.confineTo(main, "SettingsModel.accessibilityGranted");
  snapshot.confineTo(main, "SettingsModel.snapshot");
  errorMessage.confineTo(main, "SettingsModel.errorMessage");
  busyModels.confineTo(main, "SettingsModel.busyModels");
}

// Settings may change only while no dictation is under way. An unset isProcessing_ counts as not
// processing, and the error phase is allowed so that the user can repair a setting after a
// failure.
bool SettingsModel::canEdit() const {
  if (isProcessing_ && isProcessing_()) return false;
  const auto kind = appState_->phase().kind();
  return kind == AppState::Phase::Kind::idle || kind == AppState::Phase::Kind::error;
}

bool SettingsModel::launchAtLogin() const {
  // An item still waiting for approval counts as on, since it has been registered.
  return loginStatus.get() == LoginItemStatus::enabled || loginStatus.get() == LoginItemStatus::requiresApproval;
}

// Rereads what can change outside the app. It does not ask canEdit(), because it only reads, and
// it leaves the trigger and the input choice alone.
void SettingsModel::refresh() {
  devices.set(AudioInputDevice::availableDevices(services_.audio));
  microphoneStatus.set(services_.audio.authorizationStatus());
  accessibilityGranted.set(services_.keyboard.canWatchKeyboard());
  loginStatus.set(services_.loginItems.status());
}

void SettingsModel::applyTrigger(TriggerKeyConfiguration configuration) {
  // Saved and handed over even when unchanged: the engine itself ignores an equal configuration.
  configuration.save(defaults_);
  triggerEngine_->update(configuration);
  // Has to come last: it moves the configuration away, after the save and the engine have used it.
  trigger.set(std::move(configuration));
}

void SettingsModel::setTriggerBinding(const TriggerBinding& binding) {
  if (!canEdit()) return;
  // Starting from the current configuration keeps its other fields, such as the Enter lock, when
  // only the binding changes.
  TriggerKeyConfiguration configuration = trigger.get();
  configuration.binding = binding;
  applyTrigger(std::move(configuration));
}

void SettingsModel::setEnterLockEnabled(bool enabled) {
  if (!canEdit()) return;
  TriggerKeyConfiguration configuration = trigger.get();
  configuration.enterLockEnabled = enabled;
  applyTrigger(std::move(configuration));
}

void SettingsModel::setInputUID(const std::string& uid) {
  if (!canEdit()) return;
  defaults_.set(kInputDeviceUIDKey, uid);
  inputUID.set(uid);
}

void SettingsModel::setRestoreClipboard(bool enabled) {
  if (!canEdit()) return;
  insertion_.setRestoreClipboardEnabled(enabled);
  restoreClipboard.set(enabled);
}

void SettingsModel::setPreciseInsertion(bool enabled) {
  if (!canEdit()) return;
  // Turning the option on needs at least one allowlist entry; turning it off does not. A refused
  // request leaves both the stored and the published value as they were.
  if (enabled && insertion_.axAllowlist().empty()) return;
  insertion_.setPreciseInsertionEnabled(enabled);
  preciseInsertion.set(enabled);
}

void SettingsModel::setLaunchAtLogin(bool enabled) {
  if (!canEdit()) return;
  try {
    if (enabled) {
      services_.loginItems.registerItem();
    } else {
      services_.loginItems.unregisterItem();
    }
  } catch (const std::exception& error) {
    errorMessage.set("Couldn’t change launch at login: " + localizedDescription(error));
  }
  // Read back after success and failure alike, so the field shows what the system reports, not
  // what was asked for. Enabling may, for example, end in requiresApproval.
  loginStatus.set(services_.loginItems.status());
}

void SettingsModel::openMicrophoneSettings() {
  if (!canEdit()) return;
  // Only an undecided permission can be asked for directly; with any other status the user is sent
  // to the settings pane.
  if (microphoneStatus.get() == MicrophoneAuthorization::notDetermined) {
    std::weak_ptr<SettingsModel> weak = weak_from_this();
    AudioSystem* audio = &services_.audio;
    auto ask = [weak, audio]() -> Task<void> {
      auto start = [audio](Continuation<bool> continuation) {
        audio->requestAccess([continuation](bool granted) { continuation.resume(granted); });
      };
      // The answer itself is ignored, as refresh() reads the status again whether access was
      // granted or denied.
      co_await withContinuation<bool>(start);
      if (auto self = weak.lock()) self->refresh();
    };
    // Detached: it ends with the answer, which holds nothing alive.
    static_cast<void>(launch(services_.main, ask));
    return;
  }
  // A missing opener and one that returns false lead to the same message.
  if (!services_.openMicrophonePane || !services_.openMicrophonePane()) {
    errorMessage.set(std::string("Couldn’t open System Settings."));
  }
}

void SettingsModel::openAccessibilitySettings() {
  if (!canEdit()) return;
  // The desktop has no trust prompt to show: the reading only refreshes at the next refresh().
  if (services_.openAccessibilityPane) services_.openAccessibilityPane();
}

void SettingsModel::openLoginItemsSettings() {
  // Works during a dictation too, since it changes no setting here; a failure goes to the log and
  // not to errorMessage.
  if (!services_.loginItems.openLoginItemsSettings()) logger().error("No login-items settings could be opened");
}

void SettingsModel::download(const SpeechModelID& id, bool redownload) {
  if (!canEdit()) return;
  // A second request for the same model is ignored while the first runs, but different models may
  // download side by side.
  if (busyModels->contains(id)) return;
  auto busy = busyModels.get();
  busy.insert(id);
  // Marked before the task is launched, so a repeated call already finds the id.
  busyModels.set(std::move(busy));
  std::weak_ptr<SettingsModel> weak = weak_from_this();
  std::shared_ptr<ModelStoring> store = models_;
  auto run = [weak, store, id, redownload]() -> Task<void> {
    std::optional<std::string> failure;
    try {
      // redownload() takes no id; the id still decides which entry is marked busy and later
      // released.
      if (redownload) {
        co_await store->redownload();
      } else {
        co_await store->download(id);
      }
    } catch (...) {
      // The failure is kept as text so that success and failure share the clean-up below;
      // otherwise a failed download would leave its id busy.
      failure = localizedDescription(std::current_exception());
    }
    auto self = weak.lock();
    // If the model is gone the outcome is dropped, though the store, held by the task, lived until
    // the work ended.
    if (!self) co_return;
    if (failure) self->errorMessage.set("Model download failed: " + *failure);
    // The set is read afresh because it may have changed during the wait. If A started, then B,
    // the end of A leaves B; writing back an older copy would lose it.
    auto remaining = self->busyModels.get();
    remaining.erase(id);
    self->busyModels.set(std::move(remaining));
  };
  static_cast<void>(launch(services_.main, run));
}

void SettingsModel::deleteModel(const SpeechModelID& id) {
  if (!canEdit()) return;
  std::weak_ptr<SettingsModel> weak = weak_from_this();
  std::shared_ptr<ModelStoring> store = models_;
  auto run = [weak, store, id]() -> Task<void> {
    std::optional<std::string> failure;
    try {
      co_await store->deleteModel(id);
    } catch (...) {
      failure = localizedDescription(std::current_exception());
    }
    auto self = weak.lock();
    // Only a failure is reported from here; after a success no published field is touched.
    if (self && failure) self->errorMessage.set("Couldn’t delete the model: " + *failure);
  };
  static_cast<void>(launch(services_.main, run));
}

}  // namespace murmly
