/*
 * Checks triggers against the application phase and the speech model, and moves the phase along
 * with the session coordinator. A lock either upgrades the running recording or passes through
 * admitTrigger() like any new dictation.
 */
#include "trigger/TriggerEffectHandler.h"

#include "support/Logger.h"

namespace murmly {

using Phase = AppState::Phase;

TriggerEffectHandler::TriggerEffectHandler(AppState& appState, SpeechModelReadiness& modelStore,
                                           DictationSessionCoordinator& sessionCoordinator,
                                           std::function<bool()> installingUpdate)
    : isInstallingUpdate(installingUpdate ? std::move(installingUpdate) : [] { return false; }),
      appState_(appState),
      modelStore_(modelStore),
      sessionCoordinator_(sessionCoordinator) {}

bool TriggerEffectHandler::admitTrigger() {
  // The member is public and may have been emptied since construction, so it is tested before the
  // call.
  if (isInstallingUpdate && isInstallingUpdate()) return false;
  // Refreshed first, so that the availability read below reflects the current install state.
  modelStore_.refresh();
  const Phase::Kind phase = appState_.phase().kind();
  if (phase == Phase::Kind::recording || phase == Phase::Kind::processing || phase == Phase::Kind::inserting) {
    return false;
  }
  const ModelAvailability availability = modelStore_.availability();
  if (availability.kind() != ModelAvailability::Kind::ready) {
    appLogger("audiocapture")
        .notice("Trigger refused: %{public}s", modelStore_.availability().statusLine(modelStore_.activeModelName()));
    appState_.transition(Phase::error(MurmlyError::speechModelNotReady()));
    return false;
  }
  if (appState_.phase().kind() == Phase::Kind::error) appState_.transition(Phase::idle());
  return true;
}

void TriggerEffectHandler::handleLock() {
  const Phase& phase = appState_.phase();
  if (phase.isRecording()) {
    // A recording that is already hands-free needs no second transition.
    if (!phase.handsFree()) appState_.transition(Phase::recording(true));
    return;
  }
  if (!admitTrigger()) return;
  appState_.transition(Phase::recording(true));
  sessionCoordinator_.startSession();
}

void TriggerEffectHandler::handleCapReached() {
  // A cap reported after the recording has ended must not push a later phase back to processing.
  if (!appState_.phase().isRecording()) return;
  appState_.notice = AppState::Notice::captureCapReached;
  appState_.transition(Phase::processing());
  sessionCoordinator_.stopSession();
}

}  // namespace murmly
