/*
 * Reduces capture handling to values: an Event goes into handle(), the state and the authorization
 * flag may change, and a list of Effects comes back. Events and effects share one design, a kind
 * plus payload fields that matter for some kinds only. Their constructors are private, so the
 * static functions are how code elsewhere builds one, and each sets just the payload its kind
 * uses. The caller is left to run the effects itself.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pipeline/MurmlyError.h"

namespace murmly {

// Decides what the audio engine must do when something happens to capture. A pure value:
// handle() changes the state and answers the effects to carry out, in order, and does nothing
// else. Owned by the capture engine and used on the main thread only.
class AudioWarmupPolicy {
 public:
  enum class State { cold, prepared, warm, recording };

  // One instruction to the caller. Every kind uses the same layout, and payload a kind does not
  // need keeps its default: discard false, no error, empty text.
  class Effect {
   public:
    enum class Kind { endAccumulating, reportError, logSilently, prepare, startIO, stopIO, beginAccumulating, teardown };

    static Effect endAccumulating(bool discard) { return Effect(Kind::endAccumulating, discard, std::nullopt, {}); }
    static Effect reportError(MurmlyError error) { return Effect(Kind::reportError, false, std::move(error), {}); }
    static Effect logSilently(std::string text) { return Effect(Kind::logSilently, false, std::nullopt, std::move(text)); }
    static Effect prepare() { return Effect(Kind::prepare); }
    static Effect startIO() { return Effect(Kind::startIO); }
    static Effect stopIO() { return Effect(Kind::stopIO); }
    static Effect beginAccumulating() { return Effect(Kind::beginAccumulating); }
    static Effect teardown() { return Effect(Kind::teardown); }

    Kind kind() const { return kind_; }
    // endAccumulating: whether the samples are dropped.
    bool discard() const { return discard_; }
    // reportError: the error.
    const MurmlyError& error() const { return *error_; }
    // logSilently: the text.
    const std::string& text() const { return text_; }

    // Compares all four members, so MurmlyError must itself be comparable: two reportError effects
    // are equal only when their errors are.
    bool operator==(const Effect&) const = default;

   private:
    // The defaults let kinds without payload be built from the kind alone, as prepare() does.
    explicit Effect(Kind kind, bool discard = false, std::optional<MurmlyError> error = std::nullopt, std::string text = {})
        : kind_(kind), discard_(discard), error_(std::move(error)), text_(std::move(text)) {}

    Kind kind_;
    bool discard_;
    // Holds a value only for reportError. error() dereferences it without a check, so look at
    // kind() before calling error().
    std::optional<MurmlyError> error_;
    std::string text_;
  };

  class Event {
   public:
    enum class Kind {
      authorizationChanged,
      prepareRequested,
      warmUpRequested,
      coolDownRequested,
      beginRecording,
      endRecording,
      discardRecording,
      configurationChanged,
      systemWillSleep,
      noOp,
      shutdown,
    };

    static Event authorizationChanged(bool authorized) { return Event(Kind::authorizationChanged, authorized); }
    static Event prepareRequested() { return Event(Kind::prepareRequested); }
    static Event warmUpRequested() { return Event(Kind::warmUpRequested); }
    static Event coolDownRequested() { return Event(Kind::coolDownRequested); }
    static Event beginRecording() { return Event(Kind::beginRecording); }
    static Event endRecording() { return Event(Kind::endRecording); }
    static Event discardRecording() { return Event(Kind::discardRecording); }
    static Event configurationChanged() { return Event(Kind::configurationChanged); }
    static Event systemWillSleep() { return Event(Kind::systemWillSleep); }
    static Event noOp() { return Event(Kind::noOp); }
    static Event shutdown() { return Event(Kind::shutdown); }

    Kind kind() const { return kind_; }
    // authorizationChanged: whether the microphone may now be used.
    bool authorized() const { return authorized_; }

    bool operator==(const Event&) const = default;

   private:
    // Only authorizationChanged passes a second argument. For the other kinds authorized() is
    // false, which says nothing about the real permission.
    explicit Event(Kind kind, bool authorized = false) : kind_(kind), authorized_(authorized) {}
    Kind kind_;
    bool authorized_;
  };

  // Not explicit, so a bare State converts to a policy without authorization. Passing both
  // arguments starts a policy in any situation directly.
  AudioWarmupPolicy(State state = State::cold, bool isAuthorized = false) : state_(state), isAuthorized_(isAuthorized) {}

  // The effects are only returned here, so state() already gives the new state while the caller is
  // still carrying them out.
  std::vector<Effect> handle(const Event& event);

  State state() const { return state_; }
  bool isAuthorized() const { return isAuthorized_; }

  bool operator==(const AudioWarmupPolicy&) const = default;

 private:
  State state_;
  bool isAuthorized_;
};

std::string toString(AudioWarmupPolicy::State state);
std::string toString(AudioWarmupPolicy::Event::Kind kind);
// "stopIO", "endAccumulating(discard: true)", "logSilently(<text>)", ...
std::string describe(const AudioWarmupPolicy::Effect& effect);

}  // namespace murmly
