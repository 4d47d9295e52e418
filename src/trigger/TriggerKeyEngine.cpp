/*
 * Connects one event tap controller and two monitors to the engine's public callbacks. The tap's
 * effects and errors go out through closures tied to that very controller, while the monitors'
 * readings are passed both to the current controller and to the owner's callbacks. A configuration
 * change builds a fresh controller, carries the processing flag over and runs the start sequence
 * again. The closures are installed on start and hold the engine weakly, so an engine must be
 * owned by a shared pointer before it is started.
 */
#include "trigger/TriggerKeyEngine.h"

namespace murmly {

std::shared_ptr<TriggerKeyEngine> TriggerKeyEngine::create(TriggerKeyConfiguration configuration, Services services,
                                                           std::unique_ptr<AccessibilityPermissionMonitor> permissionMonitor,
                                                           std::unique_ptr<SecureInputMonitor> secureInputMonitor) {
  // The constructor is private, which rules out make_shared; the shared owner is what gives
  // start() a working weak_from_this().
  return std::shared_ptr<TriggerKeyEngine>(new TriggerKeyEngine(std::move(configuration), std::move(services),
                                                                std::move(permissionMonitor),
                                                                std::move(secureInputMonitor)));
}

TriggerKeyEngine::TriggerKeyEngine(TriggerKeyConfiguration configuration, Services services,
                                   std::unique_ptr<AccessibilityPermissionMonitor> permissionMonitor,
                                   std::unique_ptr<SecureInputMonitor> secureInputMonitor)
    : services_(std::move(services)),
      configuration_(std::move(configuration)),
      permissionMonitor_(std::move(permissionMonitor)),
      secureInputMonitor_(std::move(secureInputMonitor)) {
  // The fallback monitors are built from the services_ member, because the constructor parameter
  // has already been moved from.
  if (!permissionMonitor_) {
    permissionMonitor_ = std::make_unique<AccessibilityPermissionMonitor>(services_.mainExecutor, services_.keyboard);
  }
  if (!secureInputMonitor_) {
    secureInputMonitor_ = std::make_unique<SecureInputMonitor>(services_.mainExecutor, services_.secureInput);
  }
  tapController_ = makeController();
}

// No strong reference is left by now, so the closures' weak pointers no longer lock and nothing
// reported during this stop reaches the owner.
TriggerKeyEngine::~TriggerKeyEngine() { stop(); }

std::shared_ptr<EventTapController> TriggerKeyEngine::makeController() const {
  return EventTapController::create(configuration_,
                                    {services_.mainExecutor, services_.keyboard, services_.makeTapThread});
}

void TriggerKeyEngine::start() {
  if (isStarted_) return;
  // Set before anything starts, since the monitors report while start() is still running; a
  // callback that calls start() again then returns at once.
  isStarted_ = true;

  std::weak_ptr<TriggerKeyEngine> weakEngine = weak_from_this();
  // The controller is held weakly as well: a strong reference inside its own closure would keep it
  // alive for good.
  std::weak_ptr<EventTapController> weakController = tapController_;
  tapController_->onSessionEffects = [weakEngine, weakController](const std::vector<EventTapController::Effect>& batch) {
    auto engine = weakEngine.lock();
    auto controller = weakController.lock();
    // After update() has swapped the controller, late batches from the old one fail this
    // comparison and are dropped.
    if (!engine || !controller || engine->tapController_ != controller) return;
    // Effects are delivered in batch order. The local strong pointer keeps the engine, and so the
    // callback being run, alive throughout the loop.
    for (const auto& effect : batch) {
      const std::function<void()>* callback = nullptr;
      switch (effect.kind()) {
        case EventTapController::Effect::Kind::startRecording: callback = &engine->onTriggerDown; break;
        case EventTapController::Effect::Kind::lock: callback = &engine->onDoubleTap; break;
        case EventTapController::Effect::Kind::stopRecording: callback = &engine->onTriggerUp; break;
        case EventTapController::Effect::Kind::cancelRecording: callback = &engine->onCancel; break;
        default: break;
      }
      if (callback != nullptr && *callback) (*callback)();
    }
  };
  tapController_->onError = [weakEngine, weakController](const MurmlyError& error) {
    auto engine = weakEngine.lock();
    auto controller = weakController.lock();
    if (!engine || !controller || engine->tapController_ != controller) return;
    if (engine->onError) engine->onError(error);
  };
  permissionMonitor_->onChange = [weakEngine](bool trusted) {
    if (auto engine = weakEngine.lock()) engine->handleAccessibilityChange(trusted);
  };
  secureInputMonitor_->onChange = [weakEngine](bool active, const std::optional<std::string>& holder) {
    auto engine = weakEngine.lock();
    if (!engine) return;
    // Uses whichever controller is current, so the monitor closures need no comparison like the
    // one for the tap.
    engine->tapController_->setSecureInputActive(active);
    if (engine->onSecureInputChange) engine->onSecureInputChange(active, holder);
  };

  // The tap goes first, because the first readings of both monitors are passed straight to it.
  tapController_->start();
  secureInputMonitor_->start();
  permissionMonitor_->start();
}

void TriggerKeyEngine::handleAccessibilityChange(bool trusted) {
  tapController_->setAccessibilityTrusted(trusted);
  if (trusted) {
    // Once trust is back, the tap is given a fresh secure-input reading instead of waiting for
    // that monitor's next change.
    tapController_->setSecureInputActive(services_.secureInput.isActive());
  } else if (onError) {
    onError(MurmlyError::accessibilityNotGranted());
  }
  if (onAccessibilityChange) onAccessibilityChange(trusted);
}

void TriggerKeyEngine::stop() {
  if (!isStarted_) return;
  isStarted_ = false;
  // Reverse of the start order: the monitors fall silent before the tap they report to is stopped.
  permissionMonitor_->stop();
  secureInputMonitor_->stop();
  tapController_->stop();
}

void TriggerKeyEngine::update(const TriggerKeyConfiguration& configuration) {
  if (configuration == configuration_) return;
  const bool wasStarted = isStarted_;
  bool cancelledSession = false;
  if (wasStarted) {
    // Cleared so that the start() at the end does not take its early return.
    isStarted_ = false;
    permissionMonitor_->stop();
    secureInputMonitor_->stop();
    // The result tells whether this stop cut off a running session, which decides about onCancel
    // below.
    cancelledSession = tapController_->stop();
  }
  // Has to be read from the old controller, before the replacement below.
  const bool postSessionWork = tapController_->postSessionWorkInFlight();
  // makeController() reads this member, so the assignment must come first.
  configuration_ = configuration;
  tapController_ = makeController();
  tapController_->setPostSessionWorkInFlight(postSessionWork);
  // The old tap's own cancel comes from a controller that is no longer ours and is dropped:
  // end the dictation it was recording here, or it would go on with no key to stop it.
  if (cancelledSession && onCancel) onCancel();
  if (wasStarted) start();
}

}  // namespace murmly
