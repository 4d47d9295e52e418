#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "trigger/TriggerKeyConfiguration.h"

namespace murmly {

// Turns trigger-key presses and releases, other keys, time-outs and requests into the four
// session commands (start, lock into hands-free, stop, cancel), and decides which other key
// events are swallowed.
//
// A pure value: it reads no clock, starts no timer and holds no reference. Every input carries
// its time in media-clock seconds; every answer is a swallow flag and an ordered list of effects
// for the owner (the event tap controller, on the tap thread) to carry out.
class TriggerGestureRecognizer {
 public:
  enum class TimeoutID { hold, doubleTap, interrupt };

  class State {
   public:
    enum class Kind { cooldown, pending, holding, awaitingSecondTap, idle, locked, disabled };

    // A session just ended; trigger presses before `until` are ignored, later it acts as idle.
    static State cooldown(double until) { return {Kind::cooldown, until, 0}; }
    // The trigger went down at `t0` and recording started; the hold minimum has not elapsed.
    static State pending(double t0) { return {Kind::pending, t0, 0}; }
    static State holding(double t0) { return {Kind::holding, t0, 0}; }
    static State awaitingSecondTap(double t0, double releasedAt) { return {Kind::awaitingSecondTap, t0, releasedAt}; }
    static State idle() { return {Kind::idle, 0, 0}; }
    static State locked() { return {Kind::locked, 0, 0}; }
    static State disabled() { return {Kind::disabled, 0, 0}; }

    Kind kind() const { return kind_; }
    double until() const { return first_; }
    double t0() const { return first_; }
    double releasedAt() const { return second_; }

    // pending, holding, awaitingSecondTap and locked.
    bool isSessionInProgress() const;
    bool operator==(const State&) const = default;
    // The case name with its labelled payload: "idle", "pending(t0: 10.000)".
    std::string description() const;

   private:
    State(Kind kind, double first, double second) : kind_(kind), first_(first), second_(second) {}
    Kind kind_;
    double first_;
    double second_;
  };

  class Effect {
   public:
    enum class Kind {
      scheduleTimeout,
      cancelTimeout,
      startRecording,
      lock,
      stopRecording,
      cancelRecording,
      queryPhysicalKeyState,
    };

    // Arm a one-shot timer for `id` (replacing a running one); when it fires, feed a timeout.
    static Effect scheduleTimeout(TimeoutID id, double after) { return {Kind::scheduleTimeout, id, after}; }
    static Effect cancelTimeout(TimeoutID id) { return {Kind::cancelTimeout, id, 0}; }
    static Effect startRecording() { return Effect(Kind::startRecording); }
    static Effect lock() { return Effect(Kind::lock); }
    static Effect stopRecording() { return Effect(Kind::stopRecording); }
    static Effect cancelRecording() { return Effect(Kind::cancelRecording); }
    // Read whether the trigger is physically down now and feed physicalKeyState.
    static Effect queryPhysicalKeyState() { return Effect(Kind::queryPhysicalKeyState); }

    Kind kind() const { return kind_; }
    TimeoutID id() const { return id_; }
    double after() const { return after_; }
    // startRecording, lock, stopRecording and cancelRecording.
    bool isSessionCommand() const;

    bool operator==(const Effect&) const = default;

   private:
    explicit Effect(Kind kind) : kind_(kind) {}
    Effect(Kind kind, TimeoutID id, double after) : kind_(kind), id_(id), after_(after) {}
    Kind kind_;
    TimeoutID id_ = TimeoutID::hold;
    double after_ = 0;
  };

  struct Input {
    enum class Kind {
      triggerDown,
      triggerUp,
      keyDown,
      keyUp,
      timeout,
      secureInputChanged,
      physicalKeyState,
      stopRequested,
      cancelRequested,
      postSessionWorkChanged,
      disarm,
      // The trigger-down of the running session was refused by the application: the session
      // ends without a command, so its release or an interrupting key cannot cancel a
      // dictation that is still being processed.
      sessionRefused,
    };

    static Input triggerDown(double at) { return make(Kind::triggerDown, at); }
    static Input triggerUp(double at) { return make(Kind::triggerUp, at); }
    static Input keyDown(std::uint16_t keyCode, std::uint64_t flags, bool isAutorepeat, double at);
    static Input keyUp(std::uint16_t keyCode, std::uint64_t flags, double at);
    static Input timeout(TimeoutID id, double at);
    static Input secureInputChanged(bool active);
    static Input physicalKeyState(bool held, double at);
    static Input stopRequested(double at) { return make(Kind::stopRequested, at); }
    static Input cancelRequested(double at) { return make(Kind::cancelRequested, at); }
    static Input postSessionWorkChanged(bool inFlight);
    static Input disarm() { return make(Kind::disarm, 0); }
    static Input sessionRefused(double at) { return make(Kind::sessionRefused, at); }

    Kind kind = Kind::disarm;
    double at = 0;
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
    bool isAutorepeat = false;
    TimeoutID id = TimeoutID::hold;
    bool value = false;  // secureInputChanged, physicalKeyState (held), postSessionWorkChanged

   private:
    static Input make(Kind kind, double at) {
      Input input;
      input.kind = kind;
      input.at = at;
      return input;
    }
  };

  struct Result {
    bool swallow = false;
    std::vector<Effect> effects;
    bool operator==(const Result&) const = default;
  };

  explicit TriggerGestureRecognizer(TriggerKeyConfiguration configuration);

  // Feeds one input, changes the recogniser and answers what to do. The swallow flag matters
  // only for keyDown and keyUp.
  Result handle(const Input& input);

  // disabled becomes idle with no swallowed keys; any other state is left alone. Called once the
  // event tap exists and is enabled.
  void arm();

  const TriggerKeyConfiguration& configuration() const { return configuration_; }
  const State& state() const { return state_; }
  bool isSecureInputActive() const { return isSecureInputActive_; }
  bool triggerPhysicallyHeld() const { return triggerPhysicallyHeld_; }
  bool postSessionWorkInFlight() const { return postSessionWorkInFlight_; }
  bool interruptWindowOpen() const { return interruptWindowOpen_; }
  const std::set<std::uint16_t>& swallowedKeyCodes() const { return swallowedKeyCodes_; }

 private:
  Result endSession(double now, Effect command);
  Result startSession(double now);
  Result onTriggerDown(double now);
  Result onTriggerUp(double now);
  Result onTimeout(TimeoutID id, double now);
  Result onPhysicalKeyState(bool held, double now);
  Result onKeyDown(const Input& input);
  Result onDisarm();
  // The trigger's own modifier bits, removed from a key's flags before asking whether other
  // modifiers are held.
  std::uint64_t triggerModifierBits() const;

  TriggerKeyConfiguration configuration_;
  State state_ = State::disabled();
  bool isSecureInputActive_ = false;
  bool triggerPhysicallyHeld_ = false;
  bool postSessionWorkInFlight_ = false;
  bool interruptWindowOpen_ = false;
  std::set<std::uint16_t> swallowedKeyCodes_;
};

// "hold", "doubleTap", "interrupt".
std::string toString(TriggerGestureRecognizer::TimeoutID id);
// The case name: "startRecording", "scheduleTimeout", ...
std::string toString(TriggerGestureRecognizer::Effect::Kind kind);

}  // namespace murmly
