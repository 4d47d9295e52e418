#pragma once

#include <functional>
#include <memory>

#include "pipeline/AppState.h"
#include "pipeline/DictationSessionCoordinator.h"
#include "trigger/SpeechModelReadiness.h"

namespace murmly {

// Decides whether a trigger may start a dictation, and carries out the lock gesture and the
// capture cap. Main thread only; the state, store and coordinator must outlive it.
class TriggerEffectHandler {
 public:
  // `isInstallingUpdate` answers true while an update check runs or an update waits to install;
  // it answers false when left out.
  TriggerEffectHandler(AppState& appState, SpeechModelReadiness& modelStore,
                       DictationSessionCoordinator& sessionCoordinator,
                       std::function<bool()> isInstallingUpdate = {});

  // Refused silently while an update is under way or a dictation is recording, processing or
  // inserting; refused with a log line and the error phase speechModelNotReady when the active
  // speech model is not ready. An admitted trigger clears an error phase.
  bool admitTrigger();
  // Hold-to-talk becomes hands-free; otherwise a new hands-free dictation when admitted.
  void handleLock();
  // The capture reached its cap: notice, processing, stop.
  void handleCapReached();

  std::function<bool()> isInstallingUpdate;

 private:
  AppState& appState_;
  SpeechModelReadiness& modelStore_;
  DictationSessionCoordinator& sessionCoordinator_;
};

}  // namespace murmly
