#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/AppState.h"
#include "platform/update/SoftwareUpdater.h"
#include "support/Error.h"
#include "support/Executor.h"
#include "support/Published.h"

namespace murmly {

// The answer to a check while Murmly is busy or cannot update.
class UpdateRefusalError final : public Error {
 public:
  std::optional<std::string> errorDescription() const override {
    return "Finish the current dictation before checking for updates.";
  }
  std::string domain() const override { return "com.murmly.updates"; }
  long code() const override { return 1; }
};

// Holds back the relaunch that installs an update until Murmly is idle. Owned by the update
// controller; main thread only.
class UpdateRelaunchGate {
 public:
  explicit UpdateRelaunchGate(std::function<bool()> isIdle) : isIdle_(std::move(isIdle)) {}

  bool isIdle() const { return isIdle_ && isIdle_(); }
  bool isInstalling() const { return isInstalling_; }
  bool hasPending() const { return static_cast<bool>(pending_); }

 private:
  friend class AppUpdateController;
  std::function<bool()> isIdle_;
  std::function<void()> pending_;
  bool isInstalling_ = false;
};

// The application's side of the software updater: identifies Murmly to the feed, starts the
// updater's own schedule only in the release build, serves the "Check for Updates…" items,
// refuses every check while a dictation is under way and holds back the installing relaunch
// until Murmly is idle. While a menu check runs or an update waits to install, the trigger
// admission refuses new dictations (isChecking, relaunchGate().isInstalling()).
//
// Idle means: no dictation is being processed and the phase is idle or error.
// Main thread only.
class AppUpdateController final : public UpdaterDelegate, public std::enable_shared_from_this<AppUpdateController> {
 public:
  static constexpr const char* kReleaseIdentifier = "com.murmly.app";
  static constexpr const char* kDeveloperAlertMessage = "Updates are available in the release build.";
  static constexpr const char* kWebSite = "https://murmly.app";

  // Who this build is: the release identity or a developer build's own, and its short version.
  struct Identity {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> shortVersion;
  };
  // Shows a modal alert with one "OK" button and returns when it is dismissed.
  using ShowAlert = std::function<void(const std::string& message, const std::string& informativeText)>;

  static std::shared_ptr<AppUpdateController> create(Executor& main, AppState& appState,
                                                     std::function<bool()> isProcessing, Identity identity,
                                                     const SoftwareUpdaterFactory& makeUpdater, ShowAlert showAlert);
  AppUpdateController(const AppUpdateController&) = delete;
  AppUpdateController& operator=(const AppUpdateController&) = delete;

  // The menu action: a user-started check when allowed; in a developer build, the alert.
  void checkForUpdates();
  // Whether the "Check for Updates…" items are enabled.
  bool validateMenuItem() const;

  bool isReleaseBuild() const { return isReleaseBuild_; }
  bool isChecking() const { return isChecking_; }
  const UpdateRelaunchGate& relaunchGate() const { return relaunchGate_; }
  SoftwareUpdater* updater() const { return controller_.get(); }
  // "This developer build has a separate identity. …": the alert's informative text.
  static std::string developerAlertText();

  // UpdaterDelegate
  std::exception_ptr mayPerformUpdateCheck(UpdateCheckKind kind) override;
  bool shouldPostponeRelaunch(const AvailableUpdate& update, std::function<void()> relaunch) override;
  void didAbort(const std::exception_ptr& error) override;
  void didFinishUpdateCycle(UpdateCheckKind kind, const std::exception_ptr& error) override;
  std::vector<std::string> allowedSystemProfileKeys() override { return {}; }

 private:
  AppUpdateController(Executor& main, AppState& appState, std::function<bool()> isProcessing, Identity identity,
                      ShowAlert showAlert);
  void construct(const Identity& identity, const SoftwareUpdaterFactory& makeUpdater);
  bool isIdle() const;
  bool isBusy() const;
  void releaseIfIdle();

  Executor& main_;
  AppState& appState_;
  std::function<bool()> isProcessing_;
  Subscription phaseObservation_;
  std::shared_ptr<SoftwareUpdater> controller_;
  bool isReleaseBuild_ = false;
  bool isChecking_ = false;
  UpdateRelaunchGate relaunchGate_;
  ShowAlert showAlert_;
};

}  // namespace murmly
