/*
 * Feeds keyboard events from an event tap into a gesture recognizer and carries out the effects it
 * returns. The public methods run on the main thread and post requests to a dedicated tap thread,
 * which alone touches the tap, the recognizer and the timers. There, events, timeouts and watchdog
 * ticks go through dispatch(), and apply() handles timer effects on the spot and posts the rest
 * back to the main executor. start() brings up only the thread and its watchdog; the tap itself is
 * created once setAccessibilityTrusted(true) arrives.
 */
#include "trigger/EventTapController.h"

#include <atomic>
#include <thread>

#include "platform/keyboard/KeyCodes.h"
#include "support/Logger.h"
#include "support/RunLoop.h"

namespace murmly {

namespace {

using Input = TriggerGestureRecognizer::Input;
using StateKind = TriggerGestureRecognizer::State::Kind;
using TimeoutID = TriggerGestureRecognizer::TimeoutID;

const Logger& log() { return appLogger("triggerkey"); }

// A held trigger with no events for longer than this means the tap may have gone deaf.
constexpr double kLivenessLimitSeconds = 2.0;

std::string listOf(const std::vector<TriggerGestureRecognizer::Effect>& batch) {
  std::string text;
  for (const auto& effect : batch) {
    if (!text.empty()) text += ", ";
    text += toString(effect.kind());
  }
  return text;
}

// The flag bit that says a modifier trigger is down, or 0 for a key code that has none.
std::uint64_t modifierBitOf(std::uint16_t keyCode) {
  switch (keyCode) {
    case keycode::rightCommand: return eventflags::command;
    case keycode::rightOption: return eventflags::option;
    case keycode::function: return eventflags::secondaryFn;
    // A zero makes handleTapEvent() treat the key as an ordinary one and makes
    // triggerPhysicallyDown() answer false.
    default: return 0;
  }
}

}  // namespace

std::string toString(EventTapController::TeardownReason reason) {
  switch (reason) {
    case EventTapController::TeardownReason::accessibilityRevoked: return "accessibilityRevoked";
    case EventTapController::TeardownReason::tapUnhealthy: return "tapUnhealthy";
    case EventTapController::TeardownReason::recreating: return "recreating";
    case EventTapController::TeardownReason::stopping: return "stopping";
  }
  return "?";
}

std::shared_ptr<EventTapController> EventTapController::create(TriggerKeyConfiguration configuration,
                                                               Environment environment) {
  // The controller must be owned by a shared_ptr from the beginning, because start() and the tap's
  // handler rely on weak_from_this() and shared_from_this().
  return std::shared_ptr<EventTapController>(new EventTapController(std::move(configuration), environment));
}

EventTapController::EventTapController(TriggerKeyConfiguration configuration, Environment environment)
    : configuration_(std::move(configuration)),
      main_(environment.mainExecutor),
      keyboard_(environment.keyboard),
      makeThread_(std::move(environment.makeThread)),
      stopTimeout_(environment.stopTimeout),
      recognizer_(configuration_) {}

EventTapController::~EventTapController() {
  // Never stopped: the thread ends after its queued blocks, which find the controller gone.
  thread_.reset();
}

// --- Main thread ---------------------------------------------------------------------------------

void EventTapController::start() {
  if (isRunning_) return;
  isRunning_ = true;
  thread_ = makeThread_();
  RunLoop& loop = thread_->runLoop();
  std::weak_ptr<EventTapController> weak = weak_from_this();
  // Setup goes to the tap thread before requestLoop_ is set, so loop_ and the watchdog are in
  // place before postToTap() can queue its first request.
  thread_->runAndWait(
      [weak, &loop] {
        if (auto self = weak.lock()) self->threadSetup(loop);
      },
      std::nullopt);
  requestLoop_ = &loop;
  // A flag set while the controller was stopped was stored, but its request was dropped for want
  // of a loop, so it is sent again now.
  if (postSessionWorkInFlight_) setPostSessionWorkInFlight(true);
  log().info("Trigger key tap thread started (binding: %{public}s)", configuration_.binding.displayName());
}

bool EventTapController::stop() {
  if (!isRunning_ || requestLoop_ == nullptr) {
    isRunning_ = false;
    return false;
  }
  isRunning_ = false;
  // Shared and atomic because the block may run after the wait has timed out and this function has
  // returned; a plain local would be gone by then.
  auto cancelledSession = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<EventTapController> weak = weak_from_this();
  const bool finished = thread_->runAndWait(
      [weak, cancelledSession] {
        // Gone only if no tap exists: the tap keeps its controller alive.
        auto self = weak.lock();
        if (!self) return;
        cancelledSession->store(self->teardown(TeardownReason::stopping));
        self->watchdogTimer_.invalidate();
      },
      stopTimeout_);
  // From here on postToTap() drops requests until the next start().
  requestLoop_ = nullptr;
  std::shared_ptr<TapThread> thread = std::move(thread_);
  if (!finished) {
    // The thread is still busy: it tears the tap down when it gets to the block, and ends after
    // it. Joining it here would block the main thread for as long.
    std::thread([thread = std::move(thread)]() mutable { thread.reset(); }).detach();
  }
  // Does nothing after a timeout, since the pointer was moved into the helper thread above;
  // otherwise the tap thread ends here.
  thread.reset();
  log().info("Trigger key tap thread stopped");
  // True only if the teardown finished in time and cancelled a recording. A cancellation that
  // happens after the timeout still reaches onSessionEffects as an effect, but is not part of this
  // answer.
  return finished && cancelledSession->load();
}

// Queues a request for the tap thread, in call order. The weak pointer means a waiting request
// does not prolong the controller's life; if the controller is gone when its turn comes, the
// request is skipped.
void EventTapController::postToTap(std::function<void(EventTapController&)> request) {
  if (requestLoop_ == nullptr) return;
  std::weak_ptr<EventTapController> weak = weak_from_this();
  requestLoop_->post([weak, request = std::move(request)] {
    if (auto self = weak.lock()) request(*self);
  });
}

void EventTapController::setAccessibilityTrusted(bool trusted) {
  postToTap([trusted](EventTapController& self) {
    if (trusted) {
      // createTap() returns early while a tap exists, so the old one must go first. A repeated
      // true therefore replaces the tap and disarms any gesture in progress.
      self.teardown(TeardownReason::recreating);
      self.createTap();
    } else {
      self.teardown(TeardownReason::accessibilityRevoked);
    }
  });
}

void EventTapController::setSecureInputActive(bool active) {
  postToTap([active](EventTapController& self) { self.dispatch(Input::secureInputChanged(active)); });
}

void EventTapController::setPostSessionWorkInFlight(bool inFlight) {
  // The flag is kept twice so that neither copy needs a lock: this one belongs to the main thread
  // and survives a stop, while tapPostSessionWorkInFlight_ belongs to the tap thread.
  postSessionWorkInFlight_ = inFlight;
  postToTap([inFlight](EventTapController& self) {
    self.tapPostSessionWorkInFlight_ = inFlight;
    self.dispatch(Input::postSessionWorkChanged(inFlight));
  });
}

void EventTapController::requestSessionEnd(bool cancel) {
  postToTap([cancel](EventTapController& self) {
    // Read inside the request because now() uses loop_, which belongs to the tap thread. The time
    // is thus when the request runs, not when it was posted.
    const double at = self.now();
    self.dispatch(cancel ? Input::cancelRequested(at) : Input::stopRequested(at));
  });
}

void EventTapController::refuseSession() {
  postToTap([](EventTapController& self) { self.dispatch(Input::sessionRefused(self.now())); });
}

// --- Tap thread ----------------------------------------------------------------------------------

void EventTapController::threadSetup(RunLoop& loop) {
  loop_ = &loop;
  const Duration interval = seconds(configuration_.timing.watchdogInterval);
  std::weak_ptr<EventTapController> weak = weak_from_this();
  // The watchdog ticks from here on even without a tap; watchdogFired() simply returns until there
  // is one.
  watchdogTimer_ = loop.addRepeatingTimer(loop.clock().now() + interval, interval, [weak] {
    if (auto self = weak.lock()) self->watchdogFired();
  });
}

// Seconds on the tap loop's own clock. Times given to the recognizer and lastEventTime_ share this
// scale, so they can be subtracted from each other.
double EventTapController::now() const { return toSeconds(loop_->clock().now().time_since_epoch()); }

void EventTapController::createTap() {
  if (tap_) return;
  if (!keyboard_.canWatchKeyboard()) {
    log().notice("Not creating the event tap: Accessibility is not granted");
    return;
  }
  // The tap holds its controller: no event can reach a controller that is gone.
  auto self = shared_from_this();
  // This closes an ownership cycle: the controller owns the tap, and the tap's handler owns the
  // controller. teardown() breaks it by resetting tap_, so while a tap exists, dropping the last
  // outside reference does not destroy the controller.
  auto tap = keyboard_.createTap([self](const KeyboardEvent& event) { return self->handleTapEvent(event); });
  if (!tap) {
    log().error("CGEvent.tapCreate returned nil — the keyboard bits were stripped");
    reportError(MurmlyError::eventTapCreationFailed());
    return;
  }
  if (!tap->attach(*loop_)) {
    // tap_ is still empty at this point, so a later createTap() can try again.
    tap->invalidate();
    log().error("CFMachPortCreateRunLoopSource returned nil");
    reportError(MurmlyError::eventTapCreationFailed());
    return;
  }
  tap->setEnabled(true);
  tap_ = std::move(tap);
  // The silence measured by the watchdog starts afresh with each new tap; otherwise time spent
  // without a tap would count as missing events.
  lastEventTime_ = now();
  reportedLivenessFailure_ = false;
  armRecognizer();
  log().info("Event tap created and enabled");
}

// Cancels pending timeouts, removes the tap and then disarms the recognizer, in that order, so
// that neither an old timer nor a late event reaches a disarmed recognizer. It also works without
// a tap, in which case the disarm still runs. The result says whether the disarm cancelled a
// recording.
bool EventTapController::teardown(TeardownReason reason) {
  for (auto& [id, timer] : timeoutTimers_) timer.invalidate();
  timeoutTimers_.clear();
  if (tap_) {
    tap_->setEnabled(false);
    tap_->invalidate();
    log().info("Event tap torn down (%{public}s)", toString(reason));
  }
  // Callers hold the controller, so releasing the tap's hold on it cannot end it here.
  tap_.reset();
  const auto result = dispatch(Input::disarm());
  bool cancelled = false;
  for (const auto& effect : result.effects) {
    // dispatch() has already delivered these effects; this scan only works out the return value.
    if (effect.kind() == Effect::Kind::cancelRecording) cancelled = true;
  }
  // Only these two reasons are reported as errors; recreating and stopping are ordinary steps.
  if (reason == TeardownReason::accessibilityRevoked) reportError(MurmlyError::accessibilityRevoked());
  if (reason == TeardownReason::tapUnhealthy) reportError(MurmlyError::eventTapUnhealthy());
  return cancelled;
}

void EventTapController::armRecognizer() {
  recognizer_.arm();
  // Disarming forgot that a dictation is being processed; the application has not.
  if (tapPostSessionWorkInFlight_) dispatch(Input::postSessionWorkChanged(true));
}

// Classifies one event from the tap. Presses and releases of the trigger itself pass through to
// other programs; only handleOtherKey() can swallow an event, and only when the recognizer asks
// for it.
TapAnswer EventTapController::handleTapEvent(const KeyboardEvent& event) {
  // Marked events skip everything below, so they neither drive the recognizer nor refresh
  // lastEventTime_.
  if (event.sourceUserData == kSyntheticEventMarker) return TapAnswer::pass;

  if (event.type == KeyboardEvent::Type::tapDisabledByTimeout ||
      event.type == KeyboardEvent::Type::tapDisabledByUserInput) {
    log().error("Event tap disabled out of band (type %u) — disarming, then re-enabling",
                static_cast<std::uint32_t>(event.type));
    // Key events may have been missed while the tap was off, so the gesture is dropped first, and
    // the recognizer is armed again only if the tap confirms that it is enabled.
    dispatch(Input::disarm());
    if (tap_) {
      tap_->setEnabled(true);
      if (tap_->isEnabled()) {
        armRecognizer();
      } else {
        reportError(MurmlyError::eventTapUnhealthy());
      }
    }
    return TapAnswer::pass;
  }
  if (event.type != KeyboardEvent::Type::keyDown && event.type != KeyboardEvent::Type::keyUp &&
      event.type != KeyboardEvent::Type::flagsChanged) {
    return TapAnswer::pass;
  }

  const double at = now();
  // Any key counts as a sign of life, not just the trigger, since the watchdog only asks whether
  // events still arrive.
  lastEventTime_ = at;
  const TriggerBinding& binding = configuration_.binding;
  if (event.keyCode == binding.keyCode()) {
    if (binding.kind() == TriggerBinding::Kind::plainKey) {
      switch (event.type) {
        case KeyboardEvent::Type::keyUp:
          // The release of the bound key ends the hold whatever the modifiers: people let go of
          // the modifier first.
          dispatch(Input::triggerUp(at));
          return TapAnswer::pass;
        case KeyboardEvent::Type::flagsChanged: return TapAnswer::pass;
        default: break;
      }
      // The XOR keeps the bits in which event and binding differ, and the mask discards those
      // irrelevant to a chord. With binding 0100, event 0110 and mask 0111 the result is 0010, so
      // the chord does not match. A mismatch or an autorepeat goes on to handleOtherKey() as an
      // ordinary key press.
      const bool sameModifiers = ((event.flags ^ binding.modifiers()) & eventflags::chordMask) == 0;
      if (sameModifiers && !event.isAutorepeat) {
        dispatch(Input::triggerDown(at));
        return TapAnswer::pass;
      }
    } else if (event.type == KeyboardEvent::Type::flagsChanged) {
      // A flagsChanged event does not say whether the key went down or up, so the direction is
      // read from the flags: bit set means down, bit clear means up.
      if (const std::uint64_t bit = modifierBitOf(event.keyCode); bit != 0) {
        dispatch((event.flags & bit) != 0 ? Input::triggerDown(at) : Input::triggerUp(at));
        return TapAnswer::pass;
      }
    }
  }
  return handleOtherKey(event, at);
}

TapAnswer EventTapController::handleOtherKey(const KeyboardEvent& event, double at) {
  bool swallow = false;
  if (event.type == KeyboardEvent::Type::keyDown) {
    if (configuration_.enterLockEnabled &&
        (event.keyCode == keycode::keypadEnter || event.keyCode == keycode::returnKey)) {
      // The real key state goes in before the Enter press, so the recognizer judges Enter by
      // whether the trigger is held now, even if its release event was lost.
      dispatch(Input::physicalKeyState(triggerPhysicallyDown(), at));
    }
    swallow = dispatch(Input::keyDown(event.keyCode, event.flags, event.isAutorepeat, at)).swallow;
  } else if (event.type == KeyboardEvent::Type::keyUp) {
    swallow = dispatch(Input::keyUp(event.keyCode, event.flags, at)).swallow;
  }
  // A flagsChanged event matches neither branch above, so it passes without reaching the
  // recognizer.
  return swallow ? TapAnswer::swallow : TapAnswer::pass;
}

// The one path by which inputs reach the recognizer. apply() may call back into here with a key
// state answer, but the returned result, including its swallow flag, covers only the input passed
// in.
TriggerGestureRecognizer::Result EventTapController::dispatch(const Input& input) {
  const TriggerGestureRecognizer::State before = recognizer_.state();
  TriggerGestureRecognizer::Result result = recognizer_.handle(input);
  if (recognizer_.state() != before) {
    log().debug("%{public}s -> %{public}s", before.description(), recognizer_.state().description());
  }
  apply(result.effects);
  return result;
}

void EventTapController::apply(const std::vector<Effect>& effects) {
  std::vector<Effect> batch;
  // The query waits until the loop is done, so its answer meets up-to-date timers and any effects
  // it causes are posted after this batch. Several queries in one list collapse into one.
  bool queryDue = false;
  for (const Effect& effect : effects) {
    switch (effect.kind()) {
      case Effect::Kind::scheduleTimeout: {
        if (auto running = timeoutTimers_.find(effect.id()); running != timeoutTimers_.end()) {
          // One timer per id: scheduling an id again replaces its timer, otherwise the earlier
          // deadline would fire as well.
          running->second.invalidate();
          timeoutTimers_.erase(running);
        }
        if (loop_ == nullptr) break;
        std::weak_ptr<EventTapController> weak = weak_from_this();
        const TimeoutID id = effect.id();
        timeoutTimers_[id] = loop_->postAt(loop_->clock().now() + seconds(effect.after()), [weak, id] {
          if (auto self = weak.lock()) self->timeoutFired(id);
        });
        break;
      }
      case Effect::Kind::cancelTimeout:
        if (auto running = timeoutTimers_.find(effect.id()); running != timeoutTimers_.end()) {
          running->second.invalidate();
          timeoutTimers_.erase(running);
        }
        break;
      case Effect::Kind::queryPhysicalKeyState: queryDue = true; break;
      default: batch.push_back(effect); break;
    }
  }
  if (!batch.empty()) deliver(std::move(batch));
  if (queryDue) dispatch(Input::physicalKeyState(triggerPhysicallyDown(), now()));
}

void EventTapController::deliver(std::vector<Effect> batch) {
  log().info("Session effects: %{public}s", listOf(batch));
  const std::uint64_t stamp = monotonicNanoseconds();
  std::weak_ptr<EventTapController> weak = weak_from_this();
  // The whole batch travels in one post, so the main thread sees the effects of one input together
  // and in order. The controller may be gone by then, so it is looked up again on arrival.
  main_.post([weak, batch = std::move(batch), stamp] {
    // Time spent between the two threads: a difference of 3,500,000 ns is logged as 3.50.
    const double hopMilliseconds = static_cast<double>(monotonicNanoseconds() - stamp) / 1e6;
    appLogger("warmup").info("Warm-up: triggerHop=%{public}.*f", 2, hopMilliseconds);
    auto self = weak.lock();
    if (self && self->onSessionEffects) self->onSessionEffects(batch);
  });
}

void EventTapController::reportError(MurmlyError error) {
  std::weak_ptr<EventTapController> weak = weak_from_this();
  main_.post([weak, error = std::move(error)] {
    auto self = weak.lock();
    if (self && self->onError) self->onError(error);
  });
}

void EventTapController::timeoutFired(TimeoutID id) {
  // The entry goes before the dispatch, because the recognizer may schedule the same id again;
  // erasing afterwards would remove the new timer.
  timeoutTimers_.erase(id);
  dispatch(Input::timeout(id, now()));
}

// Periodic health check, from worst case to mildest: an invalid tap is rebuilt, a disabled one is
// switched back on, and a working one has its trigger state compared with the keyboard. The first
// two return early, leaving the key check to a later tick.
void EventTapController::watchdogFired() {
  if (!tap_) return;
  if (!tap_->isValid()) {
    log().error("Tap mach port invalidated — recreating");
    // Clears tap_, without which createTap() would do nothing, and reports the tap as unhealthy
    // even if the new one then succeeds.
    teardown(TeardownReason::tapUnhealthy);
    createTap();
    return;
  }
  if (!tap_->isEnabled()) {
    log().error("Watchdog found the tap disabled — disarming, then re-enabling");
    dispatch(Input::disarm());
    tap_->setEnabled(true);
    if (tap_->isEnabled()) {
      armRecognizer();
    } else {
      reportError(MurmlyError::eventTapUnhealthy());
    }
    return;
  }
  const StateKind kind = recognizer_.state().kind();
  if (kind == StateKind::pending || kind == StateKind::holding) {
    const bool held = triggerPhysicallyDown();
    const double at = now();
    // With the last event at 100.0 and a tick at 102.5 the gap of 2.5 exceeds the limit and is
    // logged once. The flag then keeps later ticks quiet until the gesture ends or a new tap is
    // created.
    if (held && at - lastEventTime_ > kLivenessLimitSeconds && !reportedLivenessFailure_) {
      reportedLivenessFailure_ = true;
      log().error("Tap health: the trigger key is held but no events have arrived for >2 s");
    }
    // Sent on each such tick, whether or not events have gone quiet, so the recognizer also learns
    // of a release whose event never arrived.
    dispatch(Input::physicalKeyState(held, at));
  } else {
    reportedLivenessFailure_ = false;
  }
}

// Asks the keyboard directly instead of relying on past events, which makes it usable when events
// may have been lost. A modifier binding without a known flag bit counts as not held.
bool EventTapController::triggerPhysicallyDown() {
  const TriggerBinding& binding = configuration_.binding;
  if (binding.kind() == TriggerBinding::Kind::plainKey) return keyboard_.isKeyDown(binding.keyCode());
  const std::uint64_t bit = modifierBitOf(binding.keyCode());
  return bit != 0 && (keyboard_.modifierFlags() & bit) != 0;
}

}  // namespace murmly
