#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/models/SpeechModelDescriptor.h"
#include "support/Executor.h"
#include "support/Published.h"
#include "support/RepeatingTimer.h"
#include "ui/SettingsModel.h"

namespace murmly {

// Everything the settings window shows, computed from the settings model, the application
// state, the text editor, the insertion allow-list and the history store. A plain value: the
// window applies it to its widgets and decides nothing.
struct SettingsViewState {
  struct Choice {
    std::string tag;  // the trigger tag, or the microphone UID this entry selects
    std::string label;
    bool operator==(const Choice&) const = default;
  };

  // One row of the "Speech recognition" section.
  struct ModelRow {
    enum class Area { progress, installedActive, installedOther, failed, download };
    SpeechModelID id;
    std::string displayName;
    bool selected = false;  // the active model: the "Selected" label
    std::string details;    // "25 languages · 483 MB"
    Area area = Area::download;
    double fraction = 0;  // progress: 0 to 1
    std::string progressLabel;
    std::string failureMessage;
    std::string downloadLabel;  // "Download (483 MB)"
    bool downloadEnabled = true;
    bool redownloadEnabled = true;
    bool operator==(const ModelRow&) const = default;
  };

  enum class EditingAction { none, progress, download, retry, load, loading };

  // Frame.
  bool showsNotice = false;  // "Settings can be changed after this dictation finishes."
  bool formsEnabled = true;
  std::string versionText;
  std::optional<std::string> alertMessage;
  std::optional<std::string> deleteConfirmationTitle;

  // General.
  bool launchAtLogin = false;
  bool showsApprovalRow = false;
  std::vector<Choice> triggerChoices;
  std::string selectedTrigger;
  bool showsFnHint = false;
  bool enterLockEnabled = false;
  std::vector<Choice> microphoneChoices;
  int selectedMicrophone = 0;
  bool showsDisconnectedWarning = false;

  // Models.
  std::vector<ModelRow> modelRows;
  bool editingEnabled = false;
  std::string editingStatus;
  EditingAction editingAction = EditingAction::none;
  int editingPercent = 0;

  // Privacy.
  bool restoreClipboard = true;
  bool preciseInsertion = false;
  bool preciseToggleEnabled = false;
  std::string preciseInsertionNote;
  bool showsHistory = false;
  bool historyEnabled = true;
  bool clearHistoryEnabled = false;
  bool showsClearConfirmation = false;
  std::string microphoneStatusText;
  std::string microphoneButtonLabel;
  std::string accessibilityStatusText;

  bool operator==(const SettingsViewState&) const = default;
};

// The logic of the settings window: what each part shows, and what each control does. Holds
// the window's own state (the model awaiting delete confirmation, the clear-history
// confirmation) and the 2-second refresh while the window is shown.
//
// Main thread only. Observes every object the window depends on and calls `onChange` with a new
// state once per turn of the main executor after any of them published (published fields notify
// before they store, so the state is computed afterwards), and after every action, so a control
// whose change was refused shows the model's unchanged value again.
class SettingsViewModel {
 public:
  // `versionText`: the footer's text (settingsVersionText()).
  SettingsViewModel(std::shared_ptr<SettingsModel> model, std::string versionText,
                    const std::vector<SpeechModelDescriptor>& catalog = SpeechModelDescriptor::catalog());
  ~SettingsViewModel();
  SettingsViewModel(const SettingsViewModel&) = delete;
  SettingsViewModel& operator=(const SettingsViewModel&) = delete;

  SettingsViewState state() const;
  void setOnChange(std::function<void(const SettingsViewState&)> onChange) { onChange_ = std::move(onChange); }

  // The window appeared: refresh now and every 2 seconds until disappeared().
  void appeared();
  void disappeared();

  // Frame.
  void dismissAlert();
  void confirmDelete();
  void dismissDelete();

  // General.
  void setLaunchAtLogin(bool enabled);
  void openLoginItems();
  void chooseTrigger(const std::string& tag);
  void setEnterLockEnabled(bool enabled);
  void chooseMicrophone(const std::string& uid);

  // Models.
  void download(const SpeechModelID& id);
  void redownload(const SpeechModelID& id);
  void useModel(const SpeechModelID& id);
  void requestDelete(const SpeechModelID& id);
  void setEditingEnabled(bool enabled);
  void downloadEditingModel();
  void cancelEditingDownload();
  void loadEditingModel();

  // Privacy.
  void setRestoreClipboard(bool enabled);
  void setPreciseInsertion(bool enabled);
  void setHistoryEnabled(bool enabled);
  void requestClearHistory();
  void confirmClearHistory();
  void dismissClearHistory();
  void openMicrophoneSettings();
  void openAccessibilitySettings();

  SettingsModel& model() const { return *model_; }

 private:
  void scheduleChange();
  void deliver();

  std::shared_ptr<SettingsModel> model_;
  std::string versionText_;
  std::vector<SpeechModelDescriptor> offered_;
  std::optional<SpeechModelDescriptor> deleteModel_;
  bool confirmClear_ = false;
  std::function<void(const SettingsViewState&)> onChange_;
  std::vector<Subscription> subscriptions_;
  std::unique_ptr<RepeatingTimer> refreshTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool changeScheduled_ = false;
};

// "Murmly " + short version + " (" + build + ")"; missing values give empty strings.
std::string settingsVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);

// The trigger tag of a binding: "fn", "option", "command", or "custom" for any other.
std::string triggerTag(const TriggerBinding& binding);

// The editing model's status text and action area for the editor's state and switch.
void describeEditingModel(const LocalTextEditor::State& state, bool enabled, SettingsViewState& view);

// "Downloading — " and the whole percent of `fraction`, truncated toward zero.
std::string downloadingLabel(double fraction);

}  // namespace murmly
