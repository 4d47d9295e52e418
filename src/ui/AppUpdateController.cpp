/*
 * Guards the software updater so that neither checks nor the installing relaunch run into a
 * dictation. The menu action and the updater's delegate calls both test the same idle rule, made
 * of the processing query and the application phase. A relaunch asked for at a busy moment is
 * parked in the gate, and each phase change posts an attempt to release it. The checking and
 * installing flags stay set until the updater reports the end of a cycle or an abort.
 */
#include "ui/AppUpdateController.h"

#include <utility>

namespace murmly {

std::shared_ptr<AppUpdateController> AppUpdateController::create(Executor& main, AppState& appState,
                                                                 std::function<bool()> isProcessing,
                                                                 Identity identity,
                                                                 const SoftwareUpdaterFactory& makeUpdater,
                                                                 ShowAlert showAlert) {
  std::shared_ptr<AppUpdateController> controller(
      new AppUpdateController(main, appState, std::move(isProcessing), identity, std::move(showAlert)));
  // A second step, because weak_from_this() gives an empty pointer until the shared pointer above
  // owns the object.
  controller->construct(identity, makeUpdater);
  return controller;
}

AppUpdateController::AppUpdateController(Executor& main, AppState& appState, std::function<bool()> isProcessing,
                                         Identity identity, ShowAlert showAlert)
    : main_(main),
      appState_(appState),
      isProcessing_(std::move(isProcessing)),
      isReleaseBuild_(identity.bundleIdentifier && *identity.bundleIdentifier == kReleaseIdentifier),
      relaunchGate_([this] { return isIdle(); }),
      showAlert_(std::move(showAlert)) {}

void AppUpdateController::construct(const Identity& identity, const SoftwareUpdaterFactory& makeUpdater) {
  controller_ = makeUpdater(*this);
  controller_->setUserAgent("Murmly/" + identity.shortVersion.value_or(""));
  // A developer build never starts the updater, so it never checks on its own.
  if (isReleaseBuild_) controller_->startUpdater();
  // Delivered on the next turn of the main queue: at the end of a dictation the idle phase is
  // published before the coordinator forgets its processing task, and the idle rule must see both.
  std::weak_ptr<AppUpdateController> weak = weak_from_this();
  // The executor is captured by reference on its own, so posting needs no live controller; the
  // posted task then checks for one.
  phaseObservation_ = appState_.subscribePhase([weak, &main = main_](const AppState::Phase&) {
    main.post([weak] {
      if (auto self = weak.lock()) self->releaseIfIdle();
    });
  });
}

bool AppUpdateController::isIdle() const {
  if (isProcessing_ && isProcessing_()) return false;
  const auto kind = appState_.phase().kind();
  return kind == AppState::Phase::Kind::idle || kind == AppState::Phase::Kind::error;
}

// Busy for the menu: processing, a phase other than idle or error, a menu check, an update
// waiting to install.
bool AppUpdateController::isBusy() const { return !isIdle() || isChecking_ || relaunchGate_.isInstalling_; }

void AppUpdateController::releaseIfIdle() {
  // Runs after each phase change, so most calls end here: either still busy or nothing parked.
  if (!relaunchGate_.isIdle() || !relaunchGate_.pending_) return;
  // Emptied before the call, so that a phase change caused by the relaunch cannot run it a second
  // time.
  auto relaunch = std::exchange(relaunchGate_.pending_, nullptr);
  relaunch();
}

std::string AppUpdateController::developerAlertText() {
  return std::string("This developer build has a separate identity. Install the signed release from ") + kWebSite +
         " to receive in-app updates.";
}

void AppUpdateController::checkForUpdates() {
  if (isBusy()) return;
  if (!isReleaseBuild_) {
    if (showAlert_) showAlert_(kDeveloperAlertMessage, developerAlertText());
    return;
  }
  if (!controller_->canCheckForUpdates()) return;
  // Set before the updater is called, so that an end reported during the call is not overwritten
  // afterwards.
  isChecking_ = true;
  controller_->checkForUpdates();
}

bool AppUpdateController::validateMenuItem() const {
  if (isBusy()) return false;
  // The item stays enabled in a developer build, since choosing it shows the explanatory alert.
  return isReleaseBuild_ ? controller_->canCheckForUpdates() : true;
}

std::exception_ptr AppUpdateController::mayPerformUpdateCheck(UpdateCheckKind) {
  // A null pointer permits the check. isChecking_ is left out on purpose of this test:
  // checkForUpdates() has already set it, and including it would refuse the menu's own check.
  if (isReleaseBuild_ && isIdle() && !relaunchGate_.isInstalling_) return nullptr;
  return std::make_exception_ptr(UpdateRefusalError());
}

bool AppUpdateController::shouldPostponeRelaunch(const AvailableUpdate&, std::function<void()> relaunch) {
  // Set in both outcomes. False lets the relaunch go ahead now; true means it is kept, for example
  // during a recording, until releaseIfIdle() finds the idle or error phase with no processing.
  relaunchGate_.isInstalling_ = true;
  if (relaunchGate_.isIdle()) return false;
  relaunchGate_.pending_ = std::move(relaunch);
  return true;
}

// Drops a parked relaunch too, so a later idle phase cannot start an update that was aborted.
void AppUpdateController::didAbort(const std::exception_ptr&) {
  isChecking_ = false;
  relaunchGate_.pending_ = nullptr;
  relaunchGate_.isInstalling_ = false;
}

// Leaves the installing flag set: a finished cycle may still have a relaunch waiting.
void AppUpdateController::didFinishUpdateCycle(UpdateCheckKind, const std::exception_ptr&) { isChecking_ = false; }

}  // namespace murmly
