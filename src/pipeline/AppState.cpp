/*
 * Holds the dictation's phase machine and turns every assignment to a published field into a bump
 * of one shared counter. The constructor subscribes a relay to each field, so a view watching the
 * counter hears of a change to any of them. Phase requests go through transition(), which asks
 * isLegalTransition(), records the accepted phase and only then publishes it. The functions at the
 * end turn phases and notices into text for the interface and the log.
 */
#include "pipeline/AppState.h"

#include <memory>

namespace murmly {

AppState::AppState(Executor& mainExecutor)
    : illegalTransitionHandler([](const Phase&, const Phase&) {}),
      executor_(mainExecutor),
      modelAvailability_(ModelAvailability::absent()),
      activeModel_(SpeechModelDescriptor::balanced().id),
      modelInventory_(ModelInventory{{}, SpeechModelDescriptor::balanced().id}) {
  // Subscribed first, so the signal fires before any other subscriber of the field hears of it.
  relays_.push_back(relayWillChange(phase_));
  relays_.push_back(relayWillChange(lastFormattedText));
  relays_.push_back(relayWillChange(lastRawTranscript));
  relays_.push_back(relayWillChange(isSecureInputActive));
  relays_.push_back(relayWillChange(secureInputHolderName));
  relays_.push_back(relayWillChange(notice));
  relays_.push_back(relayWillChange(micLevel));
  relays_.push_back(relayWillChange(asrReadiness));
  relays_.push_back(relayWillChange(modelAvailability_));
  relays_.push_back(relayWillChange(activeModel_));
  relays_.push_back(relayWillChange(modelInventory_));
}

template <class T>
Subscription AppState::relayWillChange(Published<T>& field) {
  // Published delivers the current value on subscribe; that is not a change.
  auto initial = std::make_shared<bool>(true);
  // The flag is shared through a pointer because std::function may copy the callable, and each
  // copy must see that the first delivery is over. Subscribing thus leaves the count at 0, and the
  // first real assignment makes it 1.
  auto relay = field.subscribe([this, initial](const T&) {
    if (*initial) {
      *initial = false;
      return;
    }
    objectWillChange_ = objectWillChange_.get() + 1;
  });
  // Main-thread state: debug builds stop where a field is written or observed off main.
  field.confineTo(executor_, "AppState");
  objectWillChange_.confineTo(executor_, "AppState");
  return relay;
}

Subscription AppState::subscribePhase(std::function<void(const Phase&)> subscriber) {
  return phase_.subscribe(std::move(subscriber));
}

Subscription AppState::subscribeModelAvailability(std::function<void(const ModelAvailability&)> subscriber) {
  return modelAvailability_.subscribe(std::move(subscriber));
}

Subscription AppState::subscribeActiveModel(std::function<void(const SpeechModelID&)> subscriber) {
  return activeModel_.subscribe(std::move(subscriber));
}

Subscription AppState::subscribeModelInventory(std::function<void(const ModelInventory&)> subscriber) {
  return modelInventory_.subscribe(std::move(subscriber));
}

// Depends on its two arguments alone. From error the only ways out are idle or another error, so a
// new recording after a failure has to pass through idle first.
bool AppState::isLegalTransition(const Phase& current, const Phase& requested) {
  using Kind = Phase::Kind;
  switch (requested.kind()) {
    case Kind::error:
      return true;
    case Kind::idle:
      // Idle to idle is refused, so a second reset in a row reaches the illegal-transition
      // handler.
      return current.kind() != Kind::idle;
    case Kind::recording:
      if (current.kind() == Kind::idle) return true;
      // Hands-free is a one-way switch: recording(false) to recording(true) passes, while the
      // reverse or a repeat of the same flag is refused.
      return current.kind() == Kind::recording && !current.handsFree() && requested.handsFree();
    case Kind::processing:
      return current.kind() == Kind::recording;
    case Kind::inserting:
      return current.kind() == Kind::processing;
  }
  return false;
}

bool AppState::transition(const Phase& requested) {
  // Judged against the last accepted phase, not the stored one: a subscriber that asks for a
  // transition while a new phase is being delivered must be judged against that new phase.
  const Phase current = acceptedPhase_;
  if (!isLegalTransition(current, requested)) {
    // The handler is replaceable and may be empty; calling an empty std::function would throw.
    if (illegalTransitionHandler) illegalTransitionHandler(current, requested);
    return false;
  }
  // Must come before the publishing assignment. While idle to recording is being delivered, phase_
  // still holds idle; a subscriber asking for processing is accepted only because recording is
  // already noted here.
  acceptedPhase_ = requested;
  phase_ = requested;
  // Uses the copy taken before the change. Switching a running recording to hands-free keeps the
  // level, since both phases are recordings.
  if (current.isRecording() && !requested.isRecording()) micLevel = 0.0F;
  return true;
}

// Three separate deliveries, so the counter rises by three. A subscriber to the availability that
// reads activeModel() or modelInventory() during its call still gets the previous values.
void AppState::applyModelSnapshot(const ModelStoreSnapshot& snapshot) {
  modelAvailability_ = snapshot.availability;
  activeModel_ = snapshot.activeModel;
  modelInventory_ = snapshot.inventory;
}

std::string AppState::Phase::statusLine() const {
  switch (kind_) {
    case Kind::idle:
      return "Idle";
    case Kind::recording:
      return handsFree_ ? "Recording (hands-free)" : "Recording";
    case Kind::processing:
      return "Processing";
    case Kind::inserting:
      return "Inserting";
    case Kind::error:
      // Only Phase::error() fills the optional; the check keeps the dereference valid, and without
      // an error the prefix stands alone.
      return "Error: " + (error_ ? error_->userFacingText() : std::string());
  }
  return {};
}

std::string AppState::Phase::logDescription() const {
  switch (kind_) {
    case Kind::idle:
      return "idle";
    case Kind::recording:
      return handsFree_ ? "recording(handsFree: true)" : "recording(handsFree: false)";
    case Kind::processing:
      return "processing";
    case Kind::inserting:
      return "inserting";
    case Kind::error:
      return "error(" + (error_ ? error_->logDescription() : std::string()) + ")";
  }
  return {};
}

std::string toString(AppState::Notice notice) {
  switch (notice) {
    case AppState::Notice::nothingCaptured:
      return "nothingCaptured";
    case AppState::Notice::nothingHeard:
      return "nothingHeard";
    case AppState::Notice::captureCapReached:
      return "captureCapReached";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "unknown";
}

std::string userFacingText(AppState::Notice notice) {
  switch (notice) {
    case AppState::Notice::nothingCaptured:
      return "Nothing recorded \u2014 hold a little longer";
    case AppState::Notice::nothingHeard:
      return "Nothing heard \u2014 no words in that recording";
    case AppState::Notice::captureCapReached:
      return "Stopped at the 5-minute recording limit";
  }
  return {};
}

}  // namespace murmly
