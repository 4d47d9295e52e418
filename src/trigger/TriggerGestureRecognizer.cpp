/*
 * Drives one session at a time through a state machine: a press leads from idle or an expired
 * cooldown to pending, and a hold, a second tap or Return then decides whether the release ends
 * the session or it stays locked. handle() passes inputs to handlers that change the state and
 * return effects without running them. Time-outs and key-state answers come back as later inputs,
 * so their handlers check the state again. No session starts before arm() leaves disabled, and
 * sessions end in cooldown through endSession() unless onDisarm() cuts them off.
 */
#include "trigger/TriggerGestureRecognizer.h"

#include "platform/keyboard/KeyCodes.h"
#include "support/Format.h"

namespace murmly {

namespace {
using Effect = TriggerGestureRecognizer::Effect;
using Input = TriggerGestureRecognizer::Input;
using Result = TriggerGestureRecognizer::Result;
using State = TriggerGestureRecognizer::State;
using TimeoutID = TriggerGestureRecognizer::TimeoutID;

Result nothing() { return {}; }
Result swallowOnly() { return {true, {}}; }
}  // namespace

bool State::isSessionInProgress() const {
  return kind_ == Kind::pending || kind_ == Kind::holding || kind_ == Kind::awaitingSecondTap ||
         kind_ == Kind::locked;
}

std::string State::description() const {
  switch (kind_) {
    case Kind::cooldown: return formatString("cooldown(until: %.3f)", first_);
    case Kind::pending: return formatString("pending(t0: %.3f)", first_);
    case Kind::holding: return formatString("holding(t0: %.3f)", first_);
    case Kind::awaitingSecondTap:
      return formatString("awaitingSecondTap(t0: %.3f, releasedAt: %.3f)", first_, second_);
    case Kind::idle: return "idle";
    case Kind::locked: return "locked";
    case Kind::disabled: return "disabled";
  }
  return "?";
}

bool Effect::isSessionCommand() const {
  return kind_ == Kind::startRecording || kind_ == Kind::lock || kind_ == Kind::stopRecording ||
         kind_ == Kind::cancelRecording;
}

Input Input::keyDown(std::uint16_t keyCode, std::uint64_t flags, bool isAutorepeat, double at) {
  Input input = make(Kind::keyDown, at);
  input.keyCode = keyCode;
  input.flags = flags;
  input.isAutorepeat = isAutorepeat;
  return input;
}

Input Input::keyUp(std::uint16_t keyCode, std::uint64_t flags, double at) {
  Input input = make(Kind::keyUp, at);
  input.keyCode = keyCode;
  input.flags = flags;
  return input;
}

Input Input::timeout(TimeoutID id, double at) {
  Input input = make(Kind::timeout, at);
  input.id = id;
  return input;
}

// The time stays 0 because handle() only stores the flag and never looks at the clock for this
// input.
Input Input::secureInputChanged(bool active) {
  Input input = make(Kind::secureInputChanged, 0);
  input.value = active;
  return input;
}

Input Input::physicalKeyState(bool held, double at) {
  Input input = make(Kind::physicalKeyState, at);
  input.value = held;
  return input;
}

Input Input::postSessionWorkChanged(bool inFlight) {
  Input input = make(Kind::postSessionWorkChanged, 0);
  input.value = inFlight;
  return input;
}

TriggerGestureRecognizer::TriggerGestureRecognizer(TriggerKeyConfiguration configuration)
    : configuration_(std::move(configuration)) {}

// Leaves the secure-input, held-trigger and post-session flags as they are. Since onDisarm()
// clears the post-session flag, the owner has to feed its current value again after a disarm.
void TriggerGestureRecognizer::arm() {
  if (state_.kind() != State::Kind::disabled) return;
  state_ = State::idle();
  swallowedKeyCodes_.clear();
}

// Cancels all three time-outs whichever state the session was in, so none can fire into the next
// one. The command comes last in the list, which the refusal path relies on. Swallowed keys stay
// recorded, because their release is still to come. If the cooldown were 0.3 s, a session ending
// at 10.0 would have presses ignored until 10.3.
Result TriggerGestureRecognizer::endSession(double now, Effect command) {
  state_ = State::cooldown(now + configuration_.timing.sessionCooldown);
  interruptWindowOpen_ = false;
  return {false,
          {Effect::cancelTimeout(TimeoutID::hold), Effect::cancelTimeout(TimeoutID::doubleTap),
           Effect::cancelTimeout(TimeoutID::interrupt), command}};
}

Result TriggerGestureRecognizer::startSession(double now) {
  // A dictation still being processed refuses every trigger; a session opened now would only
  // let its release or an interrupting key cancel that dictation.
  if (postSessionWorkInFlight_) return nothing();
  state_ = State::pending(now);
  interruptWindowOpen_ = true;
  return {false,
          {Effect::startRecording(), Effect::scheduleTimeout(TimeoutID::hold, configuration_.timing.holdMinimum),
           Effect::scheduleTimeout(TimeoutID::interrupt, configuration_.timing.interruptWindow)}};
}

Result TriggerGestureRecognizer::handle(const Input& input) {
  const double now = input.at;
  switch (input.kind) {
    case Input::Kind::triggerDown: return onTriggerDown(now);
    case Input::Kind::triggerUp: return onTriggerUp(now);
    case Input::Kind::keyDown: return onKeyDown(input);
    case Input::Kind::keyUp:
      // A release is swallowed exactly when its press was, so applications never see half of a
      // keystroke; erasing the code lets the next press be judged afresh.
      if (swallowedKeyCodes_.erase(input.keyCode) > 0) return swallowOnly();
      return nothing();
    case Input::Kind::timeout: return onTimeout(input.id, now);
    case Input::Kind::secureInputChanged: isSecureInputActive_ = input.value; return nothing();
    case Input::Kind::physicalKeyState: return onPhysicalKeyState(input.value, now);
    case Input::Kind::stopRequested:
      if (state_.isSessionInProgress()) return endSession(now, Effect::stopRecording());
      return nothing();
    case Input::Kind::cancelRequested:
      if (state_.isSessionInProgress()) return endSession(now, Effect::cancelRecording());
      // Outside a session the cancel still reaches a dictation that is being processed.
      return {false, {Effect::cancelRecording()}};
    case Input::Kind::postSessionWorkChanged: postSessionWorkInFlight_ = input.value; return nothing();
    case Input::Kind::disarm: return onDisarm();
    case Input::Kind::sessionRefused: {
      if (!state_.isSessionInProgress()) return nothing();
      Result result = endSession(now, Effect::cancelRecording());
      result.effects.pop_back();  // the application never started this session: no command
      return result;
    }
  }
  return nothing();
}

Result TriggerGestureRecognizer::onTriggerDown(double now) {
  // Recorded in every state, even when the press itself is ignored, because the Return lock
  // depends on it.
  triggerPhysicallyHeld_ = true;
  switch (state_.kind()) {
    case State::Kind::cooldown:
      if (now < state_.until()) return nothing();
      return startSession(now);
    case State::Kind::idle: return startSession(now);
    case State::Kind::pending:
    case State::Kind::holding:
    case State::Kind::disabled: return nothing();
    case State::Kind::awaitingSecondTap:
      // Measured from the release, not from the first press. With a window of 0.3 s and a release
      // at 10.1, a press at 10.3 locks, while one at 10.5 that arrives before the time-out cancels
      // and does not open a new session.
      if (now - state_.releasedAt() <= configuration_.timing.doubleTapWindow) {
        state_ = State::locked();
        return {false, {Effect::cancelTimeout(TimeoutID::doubleTap), Effect::lock()}};
      }
      return endSession(now, Effect::cancelRecording());
    // This press ends hands-free recording; its own release then finds cooldown and does nothing.
    case State::Kind::locked: return endSession(now, Effect::stopRecording());
  }
  return nothing();
}

Result TriggerGestureRecognizer::onTriggerUp(double now) {
  triggerPhysicallyHeld_ = false;
  switch (state_.kind()) {
    case State::Kind::pending:
      // The hold time-out may be handled late, so the elapsed time decides here too. With a
      // minimum of 0.25 s and a press at 10.0, a release at 10.3 stops the recording, while one at
      // 10.1 keeps it running and waits for a second tap.
      if (now - state_.t0() >= configuration_.timing.holdMinimum) return endSession(now, Effect::stopRecording());
      state_ = State::awaitingSecondTap(state_.t0(), now);
      return {false,
              {Effect::cancelTimeout(TimeoutID::hold),
               Effect::scheduleTimeout(TimeoutID::doubleTap, configuration_.timing.doubleTapWindow)}};
    case State::Kind::holding: return endSession(now, Effect::stopRecording());
    // Covers locked as well: letting go of the trigger must not end a hands-free session.
    default: return nothing();
  }
}

Result TriggerGestureRecognizer::onTimeout(TimeoutID id, double now) {
  switch (id) {
    case TimeoutID::hold:
      // A time-out that arrives after the state has moved on is ignored.
      if (state_.kind() != State::Kind::pending) return nothing();
      state_ = State::holding(state_.t0());
      // Asks for the real key position in case the release was missed; an answer of "not held"
      // then stops the session in onPhysicalKeyState().
      return {false, {Effect::queryPhysicalKeyState()}};
    case TimeoutID::doubleTap:
      if (state_.kind() != State::Kind::awaitingSecondTap) return nothing();
      return endSession(now, Effect::cancelRecording());
    case TimeoutID::interrupt: interruptWindowOpen_ = false; return nothing();
  }
  return nothing();
}

// Stands in for a release that never arrived. Before the hold minimum the recording is thrown
// away, after it the recording is stopped normally. A key that is still down changes only the
// flag.
Result TriggerGestureRecognizer::onPhysicalKeyState(bool held, double now) {
  triggerPhysicallyHeld_ = held;
  if (held) return nothing();
  if (state_.kind() == State::Kind::pending) return endSession(now, Effect::cancelRecording());
  if (state_.kind() == State::Kind::holding) return endSession(now, Effect::stopRecording());
  return nothing();
}

// A modifier trigger marks the flags of other keys pressed while it is held. Without removing its
// bit, Return under a held right Command would count as Command-Return and could not lock.
std::uint64_t TriggerGestureRecognizer::triggerModifierBits() const {
  const TriggerBinding& binding = configuration_.binding;
  if (binding.kind() == TriggerBinding::Kind::plainKey) return binding.modifiers();
  switch (binding.keyCode()) {
    case keycode::rightCommand: return eventflags::command;
    case keycode::rightOption: return eventflags::option;
    case keycode::function: return eventflags::secondaryFn;
    default: return 0;
  }
}

Result TriggerGestureRecognizer::onKeyDown(const Input& input) {
  const std::uint16_t key = input.keyCode;
  // Comes first so that auto-repeats of a swallowed key are swallowed too, whatever state its
  // first press led to.
  if (swallowedKeyCodes_.contains(key)) return swallowOnly();
  if (state_.kind() == State::Kind::disabled) return nothing();

  const std::uint64_t otherModifiers = input.flags & eventflags::chordMask & ~triggerModifierBits();
  const bool pressedOrHeld = state_.kind() == State::Kind::pending || state_.kind() == State::Kind::holding;

  if (key == keycode::returnKey || key == keycode::keypadEnter) {
    // When one of these conditions fails, Return falls through to the interrupt check below and
    // can cancel the session like an ordinary key.
    if (pressedOrHeld && configuration_.enterLockEnabled && otherModifiers == 0 && !isSecureInputActive_ &&
        triggerPhysicallyHeld_) {
      swallowedKeyCodes_.insert(key);
      // Once locked, the coming trigger release is ignored, so recording goes on hands-free.
      state_ = State::locked();
      return {true, {Effect::cancelTimeout(TimeoutID::hold), Effect::cancelTimeout(TimeoutID::interrupt), Effect::lock()}};
    }
  } else if (key == keycode::escape) {
    if (state_.isSessionInProgress()) {
      // Escape with further modifiers belongs to another shortcut: it passes through and does not
      // count as an interruption either.
      if (otherModifiers != 0) return nothing();
      swallowedKeyCodes_.insert(key);
      Result result = endSession(input.at, Effect::cancelRecording());
      result.swallow = true;
      return result;
    }
    // No session is open here, so the state stays unchanged and no cooldown starts; only the
    // dictation being processed gets the cancel.
    if (postSessionWorkInFlight_) {
      if (otherModifiers != 0) return nothing();
      swallowedKeyCodes_.insert(key);
      return {true, {Effect::cancelRecording()}};
    }
  }

  // A key pressed soon after the trigger means the trigger was part of a shortcut, so the
  // recording is cancelled and the key still reaches the application. Repeats are left out, since
  // a key held from before the trigger proves nothing. The time is compared as well as the flag,
  // because the closing time-out can run late: with a 0.5 s window and a press at 10.0, a key at
  // 10.4 cancels and one at 10.6 does not.
  if (!input.isAutorepeat && pressedOrHeld && interruptWindowOpen_ &&
      input.at - state_.t0() < configuration_.timing.interruptWindow) {
    return endSession(input.at, Effect::cancelRecording());
  }
  return nothing();
}

Result TriggerGestureRecognizer::onDisarm() {
  Result result{false,
                {Effect::cancelTimeout(TimeoutID::hold), Effect::cancelTimeout(TimeoutID::doubleTap),
                 Effect::cancelTimeout(TimeoutID::interrupt)}};
  // Has to be asked before the state is overwritten, or a running session would end without its
  // cancel command.
  if (state_.isSessionInProgress()) result.effects.push_back(Effect::cancelRecording());
  state_ = State::disabled();
  postSessionWorkInFlight_ = false;
  interruptWindowOpen_ = false;
  swallowedKeyCodes_.clear();
  return result;
}

std::string toString(TriggerGestureRecognizer::TimeoutID id) {
  switch (id) {
    case TimeoutID::hold: return "hold";
    case TimeoutID::doubleTap: return "doubleTap";
    case TimeoutID::interrupt: return "interrupt";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

std::string toString(TriggerGestureRecognizer::Effect::Kind kind) {
  switch (kind) {
    case Effect::Kind::scheduleTimeout: return "scheduleTimeout";
    case Effect::Kind::cancelTimeout: return "cancelTimeout";
    case Effect::Kind::startRecording: return "startRecording";
    case Effect::Kind::lock: return "lock";
    case Effect::Kind::stopRecording: return "stopRecording";
    case Effect::Kind::cancelRecording: return "cancelRecording";
    case Effect::Kind::queryPhysicalKeyState: return "queryPhysicalKeyState";
  }
  return "?";
}

}  // namespace murmly
