/*
 * Decides what the audio engine should do, without touching it: each event moves a small state
 * machine and returns the effects to carry out, in order. Cold means no engine, prepared an engine
 * with its input stopped, warm a running input, and recording a running input whose samples are
 * kept. The state changes as the answer is given, before the effects have run, so it describes
 * what was asked for and not what has succeeded.
 */
#include "audio/AudioWarmupPolicy.h"

#include <utility>

namespace murmly {
namespace {

using State = AudioWarmupPolicy::State;
using Effect = AudioWarmupPolicy::Effect;
using Kind = AudioWarmupPolicy::Event::Kind;

constexpr const char* kRevoked = "Microphone access was revoked; audio engine released";
constexpr const char* kIdleConfigurationChange = "Audio configuration changed while idle; engine released";
constexpr const char* kRouteChanged = "Audio input route changed mid-recording; session cancelled";

}  // namespace

std::vector<Effect> AudioWarmupPolicy::handle(const Event& event) {
  switch (event.kind()) {
    case Kind::authorizationChanged: {
      if (event.authorized() == isAuthorized_) return {};
      isAuthorized_ = event.authorized();
      // Being granted access starts nothing; the engine waits for the next request.
      if (isAuthorized_) return {};
      // The exchange stores the new state and keeps the old one, which decides how much has to be
      // undone.
      const State before = std::exchange(state_, State::cold);
      switch (before) {
        case State::cold: return {};
        case State::prepared: return {Effect::teardown(), Effect::logSilently(kRevoked)};
        case State::warm: return {Effect::stopIO(), Effect::teardown(), Effect::logSilently(kRevoked)};
        case State::recording:
          // An error is reported only here, because a recording is lost; the idle states just log.
          return {Effect::stopIO(), Effect::endAccumulating(true), Effect::teardown(),
                  Effect::reportError(MurmlyError::microphoneDenied())};
      }
      return {};
    }
    case Kind::prepareRequested:
      if (!isAuthorized_) return {Effect::logSilently("Not preparing the audio engine: microphone is not authorized")};
      // An engine that is already prepared, warm or recording satisfies the request, and its state
      // must not fall back to prepared.
      if (state_ != State::cold) return {};
      state_ = State::prepared;
      return {Effect::prepare()};
    case Kind::warmUpRequested:
      if (!isAuthorized_) return {Effect::logSilently("Not warming the audio engine: microphone is not authorized")};
      switch (state_) {
        case State::cold: state_ = State::warm; return {Effect::prepare(), Effect::startIO()};
        case State::prepared: state_ = State::warm; return {Effect::startIO()};
        case State::warm:
        // Staying in recording matters: a move to warm would make the later endRecording find
        // nothing to end.
        case State::recording: return {};
      }
      return {};
    case Kind::coolDownRequested:
      switch (state_) {
        case State::cold:
        case State::prepared: return {};
        case State::warm: state_ = State::prepared; return {Effect::stopIO()};
        // Cooling down keeps the samples recorded so far (discard is false), whereas sleep below
        // throws them away.
        case State::recording: state_ = State::prepared; return {Effect::stopIO(), Effect::endAccumulating(false)};
      }
      return {};
    case Kind::beginRecording: {
      if (!isAuthorized_) return {Effect::reportError(MurmlyError::microphoneDenied())};
      const State before = std::exchange(state_, State::recording);
      switch (before) {
        // Accumulating begins before the input starts, because the tap drops buffers while no
        // session is accumulating and the first words could be lost.
        case State::cold: return {Effect::prepare(), Effect::beginAccumulating(), Effect::startIO()};
        case State::prepared: return {Effect::beginAccumulating(), Effect::startIO()};
        // The input is already running, so samples only need to be kept from now on.
        case State::warm: return {Effect::beginAccumulating()};
        // A second begin discards the first recording and starts afresh on the input that is still
        // running.
        case State::recording: return {Effect::endAccumulating(true), Effect::beginAccumulating()};
      }
      return {};
    }
    case Kind::endRecording:
    case Kind::discardRecording:
      // An end that arrives late, for instance after a route change has already cancelled the
      // recording, has no effect.
      if (state_ != State::recording) return {};
      // Goes to prepared even if the engine was warm before the recording, so the input stops but
      // the engine stays for a quick restart.
      state_ = State::prepared;
      return {Effect::stopIO(), Effect::endAccumulating(event.kind() == Kind::discardRecording)};
    case Kind::configurationChanged: {
      // Unlike sleep, this goes to cold: the converter was built for the input format read
      // earlier, so the next start has to build a new engine.
      const State before = std::exchange(state_, State::cold);
      switch (before) {
        case State::cold: return {};
        case State::prepared: return {Effect::teardown(), Effect::logSilently(kIdleConfigurationChange)};
        case State::warm: return {Effect::stopIO(), Effect::teardown(), Effect::logSilently(kIdleConfigurationChange)};
        case State::recording:
          return {Effect::stopIO(), Effect::endAccumulating(true), Effect::teardown(),
                  Effect::reportError(MurmlyError::generic(kRouteChanged))};
      }
      return {};
    }
    case Kind::systemWillSleep:
      switch (state_) {
        case State::cold:
        case State::prepared: return {};
        case State::warm:
          // The engine is kept, so after waking a recording needs only startIO and no new prepare.
          state_ = State::prepared;
          return {Effect::stopIO(), Effect::logSilently("Cooling the audio engine before sleep")};
        case State::recording:
          state_ = State::prepared;
          return {Effect::stopIO(), Effect::endAccumulating(true), Effect::logSilently("Sleeping mid-session; recording discarded")};
      }
      return {};
    case Kind::noOp: return {};
    // Undoes the same things as losing access, but neither logs nor reports.
    case Kind::shutdown: {
      const State before = std::exchange(state_, State::cold);
      switch (before) {
        case State::cold: return {};
        case State::prepared: return {Effect::teardown()};
        case State::warm: return {Effect::stopIO(), Effect::teardown()};
        case State::recording: return {Effect::stopIO(), Effect::endAccumulating(true), Effect::teardown()};
      }
      return {};
    }
  }
  return {};
}

// Without a default label, a compiler that checks enum switches can point out a state added
// without a name here.
std::string toString(AudioWarmupPolicy::State state) {
  switch (state) {
    case State::cold: return "cold";
    case State::prepared: return "prepared";
    case State::warm: return "warm";
    case State::recording: return "recording";
  }
  return "unknown";
}

std::string toString(AudioWarmupPolicy::Event::Kind kind) {
  switch (kind) {
    case Kind::authorizationChanged: return "authorizationChanged";
    case Kind::prepareRequested: return "prepareRequested";
    case Kind::warmUpRequested: return "warmUpRequested";
    case Kind::coolDownRequested: return "coolDownRequested";
    case Kind::beginRecording: return "beginRecording";
    case Kind::endRecording: return "endRecording";
    case Kind::discardRecording: return "discardRecording";
    case Kind::configurationChanged: return "configurationChanged";
    case Kind::systemWillSleep: return "systemWillSleep";
    case Kind::noOp: return "noOp";
    case Kind::shutdown: return "shutdown";
  }
  return "unknown";
}

// Effects that carry a value show it, as in "endAccumulating(discard: true)"; the others give just
// their name.
std::string describe(const AudioWarmupPolicy::Effect& effect) {
  switch (effect.kind()) {
    case Effect::Kind::endAccumulating:
      return std::string("endAccumulating(discard: ") + (effect.discard() ? "true" : "false") + ")";
    case Effect::Kind::reportError: return "reportError(" + effect.error().logDescription() + ")";
    case Effect::Kind::logSilently: return "logSilently(" + effect.text() + ")";
    case Effect::Kind::prepare: return "prepare";
    case Effect::Kind::startIO: return "startIO";
    case Effect::Kind::stopIO: return "stopIO";
    case Effect::Kind::beginAccumulating: return "beginAccumulating";
    case Effect::Kind::teardown: return "teardown";
  }
  return "unknown";
}

}  // namespace murmly
