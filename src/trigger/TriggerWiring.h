#pragma once

#include <functional>
#include <memory>

#include "pipeline/AppState.h"
#include "pipeline/AudioCapturing.h"
#include "pipeline/DictationSessionCoordinator.h"
#include "support/Published.h"
#include "trigger/TriggerEffectHandler.h"
#include "trigger/TriggerKeyEngine.h"

namespace murmly {

// The objects the trigger keys drive, as the composition root holds them. The application state
// and the capture engine live for the whole process; the others are held weakly by the
// callbacks, which do nothing once their target is gone.
struct TriggerWiring {
  AppState& appState;
  AudioCapturing& capture;
  std::shared_ptr<TriggerKeyEngine> engine;
  std::shared_ptr<TriggerEffectHandler> effectHandler;
  std::shared_ptr<DictationSessionCoordinator> sessionCoordinator;
  // Told of every phase too (the model-switch coordinator's deferral); may be left empty.
  std::function<void(const AppState::Phase&)> alsoOnPhase;
};

// Installs the trigger engine's seven callbacks, the capture engine's cap-reached and error
// callbacks, and the phase subscription that tells the event tap whether a dictation is being
// processed (synchronously, before the new phase is stored). Keep the answered subscription for
// as long as the wiring should hold. Main thread; call before the engine starts.
[[nodiscard]] Subscription wireTriggerKeys(const TriggerWiring& wiring);

}  // namespace murmly
