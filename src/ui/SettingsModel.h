#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/AudioInputDevice.h"
#include "formatting/LocalTextEditor.h"
#include "insertion/InsertionSettings.h"
#include "pipeline/AppState.h"
#include "pipeline/DictationHistoryStore.h"
#include "platform/audio/AudioSystem.h"
#include "platform/keyboard/SystemKeyboard.h"
#include "platform/session/LoginItemService.h"
#include "speech/ModelStoring.h"
#include "support/Executor.h"
#include "support/Published.h"
#include "support/UserDefaults.h"
#include "trigger/TriggerKeyConfiguration.h"
#include "trigger/TriggerKeyEngine.h"

namespace murmly {

// The desktop services behind the settings that are not Murmly's own. On Linux the permission
// grants are what the desktop offers: the microphone counts as authorised while the sound server
// has a source that can record, and "Accessibility" is the trigger keys' own trust (the X server
// answers with XInput 2), the same reading the trigger engine acts on.
struct SettingsModelServices {
  Executor& main;
  AudioSystem& audio;
  SystemKeyboard& keyboard;
  LoginItemService& loginItems;
  // Opens the desktop's sound settings; answers whether something opened.
  std::function<bool()> openMicrophonePane;
  // Opens the desktop's accessibility settings.
  std::function<void()> openAccessibilityPane;
};

// The state and operations behind the settings window. Every change is refused, silently, while
// a dictation is under way (canEdit()). Results show only in the published fields.
//
// Main thread only (the fields are confined to `main`). Create it with create(): its tasks hold
// it weakly.
class SettingsModel final : public std::enable_shared_from_this<SettingsModel> {
 public:
  struct Dependencies {
    std::shared_ptr<AppState> appState;
    std::shared_ptr<LocalTextEditor> textEditor;
    std::shared_ptr<ModelStoring> models;
    std::shared_ptr<TriggerKeyEngine> triggerEngine;
    UserDefaults& defaults;
    // True while the session coordinator holds a processing task; false once it is gone.
    std::function<bool()> isProcessing;
  };

  static constexpr const char* kInputDeviceUIDKey = "audio.inputDeviceUID";

  // Reads the trigger from the engine, the microphone and insertion switches from the defaults,
  // the login-item status and the store's snapshot. Registers the insertion defaults.
  static std::shared_ptr<SettingsModel> create(Dependencies dependencies, SettingsModelServices services);
  SettingsModel(const SettingsModel&) = delete;
  SettingsModel& operator=(const SettingsModel&) = delete;

  // --- Published, in declaration order; each assignment notifies, also of an equal value ---
  Published<TriggerKeyConfiguration> trigger;
  Published<std::string> inputUID;
  Published<std::vector<AudioInputDevice>> devices;
  Published<bool> restoreClipboard{true};
  Published<bool> preciseInsertion{false};
  Published<LoginItemStatus> loginStatus{LoginItemStatus::notRegistered};
  Published<MicrophoneAuthorization> microphoneStatus{MicrophoneAuthorization::notDetermined};
  Published<bool> accessibilityGranted{false};
  // Replaced by whoever receives the store's change callback.
  Published<ModelStoreSnapshot> snapshot;
  // The latest failure; the window's alert clears it.
  Published<std::optional<std::string>> errorMessage;
  Published<std::set<SpeechModelID>> busyModels;

  AppState& appState() const { return *appState_; }
  LocalTextEditor& textEditor() const { return *textEditor_; }
  ModelStoring& models() const { return *models_; }
  UserDefaults& defaults() const { return defaults_; }
  InsertionSettings& insertion() { return insertion_; }
  const SettingsModelServices& services() const { return services_; }

  // Set by the composition root after construction.
  std::function<void(const SpeechModelID&)> switchModel;
  std::shared_ptr<DictationHistoryStore> history;

  // No processing task, and the phase is idle or error.
  bool canEdit() const;
  // The login item is enabled or awaits approval.
  bool launchAtLogin() const;

  // Re-reads the microphones, the microphone authorisation, the Accessibility trust and the
  // login-item status, assigning all four. Not guarded.
  void refresh();

  void setTriggerBinding(const TriggerBinding& binding);
  void setEnterLockEnabled(bool enabled);
  // Empty: the system default microphone.
  void setInputUID(const std::string& uid);
  void setRestoreClipboard(bool enabled);
  // Turning it on needs a non-empty allow-list.
  void setPreciseInsertion(bool enabled);
  void setLaunchAtLogin(bool enabled);
  void openMicrophoneSettings();
  void openAccessibilitySettings();
  // Opens the desktop's view of the login programs; not guarded (the window disables it).
  void openLoginItemsSettings();
  // One settings-started download per model at a time; `redownload` downloads the active model
  // again (the id then only marks the busy entry).
  void download(const SpeechModelID& id, bool redownload);
  void deleteModel(const SpeechModelID& id);

 private:
  SettingsModel(Dependencies dependencies, SettingsModelServices services);
  void applyTrigger(TriggerKeyConfiguration configuration);

  std::shared_ptr<AppState> appState_;
  std::shared_ptr<LocalTextEditor> textEditor_;
  std::shared_ptr<ModelStoring> models_;
  std::shared_ptr<TriggerKeyEngine> triggerEngine_;
  UserDefaults& defaults_;
  InsertionSettings insertion_;
  std::function<bool()> isProcessing_;
  SettingsModelServices services_;
};

}  // namespace murmly
