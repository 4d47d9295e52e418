/*
 * Turns trigger events into phase transitions and session calls, and feeds the resulting phase
 * back to the event tap. A press has to be admitted before it starts a recording; release and
 * cancel act only in the phases they fit, so late or repeated events change nothing. In these
 * handlers the phase changes before the coordinator is called. Capture limits and errors go to the
 * effect handler and the coordinator.
 */
#include "trigger/TriggerWiring.h"

namespace murmly {

using Phase = AppState::Phase;

Subscription wireTriggerKeys(const TriggerWiring& wiring) {
  AppState& appState = wiring.appState;
  TriggerKeyEngine& engine = *wiring.engine;
  std::weak_ptr<TriggerKeyEngine> weakEngine = wiring.engine;
  std::weak_ptr<TriggerEffectHandler> weakHandler = wiring.effectHandler;
  std::weak_ptr<DictationSessionCoordinator> weakCoordinator = wiring.sessionCoordinator;

  engine.onTriggerDown = [&appState, weakEngine, weakHandler, weakCoordinator] {
    auto handler = weakHandler.lock();
    auto coordinator = weakCoordinator.lock();
    if (!handler || !coordinator) return;
    // Asked before the transition, so a refused press leaves the current phase as it is.
    if (!handler->admitTrigger()) {
      // The tap's session for this press must end quietly: its release or an interrupting key
      // would otherwise cancel whatever dictation the refusal protected.
      if (auto refusing = weakEngine.lock()) refusing->tapController()->refuseSession();
      return;
    }
    appState.transition(Phase::recording(false));
    coordinator->startSession();
  };
  engine.onDoubleTap = [weakHandler] {
    if (auto handler = weakHandler.lock()) handler->handleLock();
  };
  engine.onTriggerUp = [&appState, weakCoordinator] {
    auto coordinator = weakCoordinator.lock();
    // A release that arrives after a cancel, or after the recording has already stopped, is
    // ignored.
    if (!coordinator || !appState.phase().isRecording()) return;
    appState.transition(Phase::processing());
    coordinator->stopSession();
  };
  engine.onCancel = [&appState, weakCoordinator] {
    auto coordinator = weakCoordinator.lock();
    if (!coordinator) return;
    const Phase::Kind kind = appState.phase().kind();
    // In the idle, error and inserting phases a cancel does nothing.
    if (kind != Phase::Kind::recording && kind != Phase::Kind::processing) return;
    appState.transition(Phase::idle());
    coordinator->cancelSession();
  };
  engine.onError = [&appState](const MurmlyError& error) { appState.transition(Phase::error(error)); };
  engine.onSecureInputChange = [&appState](bool active, const std::optional<std::string>& holder) {
    appState.isSecureInputActive = active;
    // The name is cleared together with the flag, so no old holder remains once secure input ends.
    appState.secureInputHolderName = active ? holder : std::nullopt;
  };
  engine.onAccessibilityChange = [&appState](bool trusted) {
    // Regained trust ends the error phase whichever error caused it; a recording or processing
    // phase is left alone.
    if (trusted && appState.phase().kind() == Phase::Kind::error) appState.transition(Phase::idle());
  };

  wiring.capture.setOnCapReached([weakHandler] {
    if (auto handler = weakHandler.lock()) handler->handleCapReached();
  });
  wiring.capture.setOnError([weakCoordinator](const MurmlyError& error) {
    if (auto coordinator = weakCoordinator.lock()) coordinator->fail(error);
  });

  // The extra callback is copied into the closure, so the wiring struct need not outlive this
  // call.
  return appState.subscribePhase([weakEngine, alsoOnPhase = wiring.alsoOnPhase](const Phase& phase) {
    if (auto current = weakEngine.lock()) {
      // The controller is looked up on each change, because update() may have replaced it. The
      // phase comes from the argument, as the stored one is still the old one.
      current->tapController()->setPostSessionWorkInFlight(phase.kind() == Phase::Kind::processing);
    }
    if (alsoOnPhase) alsoOnPhase(phase);
  });
}

}  // namespace murmly
