/*
 * Drives the audio warm-up state machine, which answers each event with an ordered list of effects
 * and a new state and does no audio work itself. Most of the checking is table driven: a row fixes
 * the starting state and authorization, and a fresh policy handles one event from there. A
 * separate test then sends several events through one policy, to show that what an earlier
 * recording prepared is carried over to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/AudioWarmupPolicy.h"

namespace murmly {
namespace {

using State = AudioWarmupPolicy::State;
using Event = AudioWarmupPolicy::Event;
using Effect = AudioWarmupPolicy::Effect;

// The texts are compared exactly as part of the effects, so rewording a message in the policy
// means changing it here too.
const std::string kRevoked = "Microphone access was revoked; audio engine released";
const std::string kIdle = "Audio configuration changed while idle; engine released";

// One transition: the policy starts at from and authorized, receives event, and must return
// effects and end at to and authorizedAfter. The order of the effects counts, and an empty list
// means that the event must cause nothing.
struct Row {
  Event event;
  State from;
  bool authorized;
  std::vector<Effect> effects;
  State to;
  // Differs from authorized only in authorizationChanged rows; no other event may alter the flag.
  bool authorizedAfter;
};

// Renders a list as "[a, b]" for failure messages. The text starts with the bracket, so a size
// above 1 means that an effect has already been written and a comma is due. The qualified call
// picks the overload for a single effect.
std::string describe(const std::vector<Effect>& effects) {
  std::string text = "[";
  for (const Effect& e : effects) text += (text.size() > 1 ? ", " : "") + murmly::describe(e);
  return text + "]";
}

// Every state × event, authorised and not: the machine in one table.
std::vector<Row> table() {
  const State cold = State::cold, prepared = State::prepared, warm = State::warm, recording = State::recording;
  // Expected when recording is requested without authorization, and also when authorization is
  // withdrawn during a recording.
  const auto denied = Effect::reportError(MurmlyError::microphoneDenied());
  const auto route = Effect::reportError(MurmlyError::generic("Audio input route changed mid-recording; session cancelled"));
  // Several orders recur in these rows. Accumulation begins before IO starts, so the first buffers
  // have somewhere to go, and IO stops before accumulation ends or the engine is torn down. The
  // flag of endAccumulating is true where the recording is thrown away, as on discard, revocation,
  // route change, sleep, shutdown or a restart, and false where it is kept, as on a normal end or
  // a cool-down.
  std::vector<Row> rows = {
      // authorizationChanged
      {Event::authorizationChanged(true), cold, true, {}, cold, true},
      {Event::authorizationChanged(true), recording, false, {}, recording, true},
      {Event::authorizationChanged(true), prepared, false, {}, prepared, true},
      {Event::authorizationChanged(false), cold, false, {}, cold, false},
      {Event::authorizationChanged(false), cold, true, {}, cold, false},
      {Event::authorizationChanged(false), prepared, true, {Effect::teardown(), Effect::logSilently(kRevoked)}, cold, false},
      {Event::authorizationChanged(false), warm, true, {Effect::stopIO(), Effect::teardown(), Effect::logSilently(kRevoked)}, cold, false},
      {Event::authorizationChanged(false), recording, true,
       {Effect::stopIO(), Effect::endAccumulating(true), Effect::teardown(), denied}, cold, false},
      // prepareRequested
      {Event::prepareRequested(), cold, false,
       {Effect::logSilently("Not preparing the audio engine: microphone is not authorized")}, cold, false},
      {Event::prepareRequested(), cold, true, {Effect::prepare()}, prepared, true},
      {Event::prepareRequested(), prepared, true, {}, prepared, true},
      {Event::prepareRequested(), warm, true, {}, warm, true},
      {Event::prepareRequested(), recording, true, {}, recording, true},
      // warmUpRequested
      {Event::warmUpRequested(), prepared, false,
       {Effect::logSilently("Not warming the audio engine: microphone is not authorized")}, prepared, false},
      {Event::warmUpRequested(), cold, true, {Effect::prepare(), Effect::startIO()}, warm, true},
      {Event::warmUpRequested(), prepared, true, {Effect::startIO()}, warm, true},
      {Event::warmUpRequested(), warm, true, {}, warm, true},
      {Event::warmUpRequested(), recording, true, {}, recording, true},
      // coolDownRequested
      {Event::coolDownRequested(), cold, false, {}, cold, false},
      {Event::coolDownRequested(), prepared, true, {}, prepared, true},
      {Event::coolDownRequested(), warm, false, {Effect::stopIO()}, prepared, false},
      {Event::coolDownRequested(), recording, true, {Effect::stopIO(), Effect::endAccumulating(false)}, prepared, true},
      // beginRecording
      {Event::beginRecording(), cold, false, {denied}, cold, false},
      {Event::beginRecording(), prepared, false, {denied}, prepared, false},
      {Event::beginRecording(), cold, true, {Effect::prepare(), Effect::beginAccumulating(), Effect::startIO()}, recording, true},
      {Event::beginRecording(), prepared, true, {Effect::beginAccumulating(), Effect::startIO()}, recording, true},
      {Event::beginRecording(), warm, true, {Effect::beginAccumulating()}, recording, true},
      {Event::beginRecording(), recording, true, {Effect::endAccumulating(true), Effect::beginAccumulating()}, recording, true},
      // endRecording / discardRecording
      {Event::endRecording(), recording, false, {Effect::stopIO(), Effect::endAccumulating(false)}, prepared, false},
      {Event::discardRecording(), recording, true, {Effect::stopIO(), Effect::endAccumulating(true)}, prepared, true},
      // configurationChanged
      {Event::configurationChanged(), cold, true, {}, cold, true},
      {Event::configurationChanged(), prepared, false, {Effect::teardown(), Effect::logSilently(kIdle)}, cold, false},
      {Event::configurationChanged(), warm, true, {Effect::stopIO(), Effect::teardown(), Effect::logSilently(kIdle)}, cold, true},
      {Event::configurationChanged(), recording, true,
       {Effect::stopIO(), Effect::endAccumulating(true), Effect::teardown(), route}, cold, true},
      // systemWillSleep
      {Event::systemWillSleep(), cold, true, {}, cold, true},
      {Event::systemWillSleep(), prepared, true, {}, prepared, true},
      {Event::systemWillSleep(), warm, true, {Effect::stopIO(), Effect::logSilently("Cooling the audio engine before sleep")}, prepared, true},
      {Event::systemWillSleep(), recording, false,
       {Effect::stopIO(), Effect::endAccumulating(true), Effect::logSilently("Sleeping mid-session; recording discarded")}, prepared, false},
      // shutdown
      {Event::shutdown(), cold, true, {}, cold, true},
      {Event::shutdown(), prepared, true, {Effect::teardown()}, cold, true},
      {Event::shutdown(), warm, false, {Effect::stopIO(), Effect::teardown()}, cold, false},
      {Event::shutdown(), recording, true, {Effect::stopIO(), Effect::endAccumulating(true), Effect::teardown()}, cold, true},
  };
  // Ending or discarding without a recording in progress must change nothing, authorized or not.
  // This adds 12 rows: three states, two flags and two events.
  for (State s : {cold, prepared, warm}) {
    for (bool a : {false, true}) {
      rows.push_back({Event::endRecording(), s, a, {}, s, a});
      rows.push_back({Event::discardRecording(), s, a, {}, s, a});
    }
  }
  // noOp must leave all four states as they are, which adds 8 more rows.
  for (State s : {cold, prepared, warm, recording}) {
    for (bool a : {false, true}) rows.push_back({Event::noOp(), s, a, {}, s, a});
  }
  return rows;
}

TEST(AudioWarmupPolicyTest, EveryStateAndEventFollowsTheTable) {
  for (const Row& row : table()) {
    // The trace names the failing row. authorized() is read only for authorizationChanged, the one
    // event that carries the flag, and the parentheses are needed because + binds tighter than the
    // conditional operator.
    SCOPED_TRACE(toString(row.event.kind()) + (row.event.kind() == Event::Kind::authorizationChanged
                                                     ? std::string(row.event.authorized() ? "(true)" : "(false)")
                                                     : "") +
                 " in " + toString(row.from) + (row.authorized ? ", authorised" : ", not authorised"));
    // Seeding the state directly keeps the rows independent: no row relies on another event having
    // led to its starting point.
    AudioWarmupPolicy policy(row.from, row.authorized);
    const auto effects = policy.handle(row.event);
    // The text comparison gives a readable difference; the one after it compares the effects
    // themselves, so a detail missing from the text still counts.
    EXPECT_EQ(describe(effects), describe(row.effects));
    EXPECT_EQ(effects, row.effects);
    EXPECT_EQ(toString(policy.state()), toString(row.to));
    EXPECT_EQ(policy.isAuthorized(), row.authorizedAfter);
  }
}

TEST(AudioWarmupPolicyTest, TheEngineBuiltForTheFirstRecordingServesTheNext) {
  // One policy lives through the whole sequence, unlike in the table test, so each step starts
  // from the state the previous one left.
  AudioWarmupPolicy policy(State::cold, true);
  EXPECT_EQ(policy.handle(Event::beginRecording()),
            (std::vector<Effect>{Effect::prepare(), Effect::beginAccumulating(), Effect::startIO()}));
  EXPECT_EQ(policy.handle(Event::endRecording()), (std::vector<Effect>{Effect::stopIO(), Effect::endAccumulating(false)}));
  // Ending a recording stops IO but tears nothing down. Resting in prepared instead of cold is
  // what lets the next beginRecording skip prepare().
  EXPECT_EQ(policy.state(), State::prepared);
  EXPECT_EQ(policy.handle(Event::beginRecording()), (std::vector<Effect>{Effect::beginAccumulating(), Effect::startIO()}));
}

}  // namespace
}  // namespace murmly
