/*
 * Feeds the gesture recognizer scripted inputs that carry their own timestamps and compares each
 * answer, made of a swallow flag and an ordered list of effects, and then the final state. No
 * clock or timer runs here: the recognizer asks for timeouts through its effects, and the script
 * plays the caller by sending them back as inputs. A script can therefore deliver a timeout late,
 * early or not at all. Arming, the conditions of the Enter lock and the descriptions have tests of
 * their own below.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "trigger/TriggerGestureRecognizer.h"

namespace murmly {

// Readable failure messages.
void PrintTo(const TriggerGestureRecognizer::State& state, std::ostream* os) { *os << state.description(); }
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads have to sit in the
// namespace of the recognizer and not in the unnamed one below. The id and delay are printed only
// for the two timeout kinds.
void PrintTo(const TriggerGestureRecognizer::Effect& effect, std::ostream* os) {
  *os << toString(effect.kind());
  if (effect.kind() == TriggerGestureRecognizer::Effect::Kind::scheduleTimeout ||
      effect.kind() == TriggerGestureRecognizer::Effect::Kind::cancelTimeout) {
    *os << "(" << toString(effect.id()) << ", " << effect.after() << ")";
  }
}

namespace {

using R = TriggerGestureRecognizer;
using E = R::Effect;
using I = R::Input;
using S = R::State;
using T = R::TimeoutID;

constexpr std::uint64_t kShift = 0x20000;
// Zero is a real key code here, so it cannot double as a mark for "no key".
constexpr std::uint16_t kA = 0;
constexpr std::uint16_t kReturn = 36;
constexpr std::uint16_t kEscape = 53;

// Effects are compared as a vector, so their order counts: the recording starts first, then both
// timers are set, 0.25 seconds for the hold and 1.0 for the interrupt window.
const std::vector<E> kStart = {E::startRecording(), E::scheduleTimeout(T::hold, 0.25),
                               E::scheduleTimeout(T::interrupt, 1.0)};

// The end of a session cancels all three timers, running or not, before its one command. A release
// after 0.30 seconds, for example, cancels the double-tap timer although that was never set.
// Callers must therefore accept a cancel for a timer that does not exist.
std::vector<E> ending(E command) {
  return {E::cancelTimeout(T::hold), E::cancelTimeout(T::doubleTap), E::cancelTimeout(T::interrupt), command};
}

// One input and the answer it must get.
struct Step {
  // An expected answer of {} means that the event passes through and nothing is to be done, while
  // {true, {}} means that it is swallowed without any effect.
  I input;
  R::Result expected;
};

struct Script {
  std::string name;
  TriggerKeyConfiguration configuration;
  std::vector<Step> steps;
  S finalState;
};

// Unlike Fn in these scripts, this trigger puts its own modifier, 0x100000, into the flags of
// other key events. The recognizer has to ignore that bit, or Escape and Return would look
// modified whenever the trigger is held.
TriggerKeyConfiguration rightCommand(bool enterLock = false) {
  TriggerKeyConfiguration c;
  c.binding = TriggerBinding::modifierKey(54);
  c.enterLockEnabled = enterLock;
  return c;
}

// GoogleTest builds the test name from this, so script names must be unique and hold only letters,
// digits and underscores.
std::string scriptName(const ::testing::TestParamInfo<Script>& info) { return info.param.name; }

class GestureScriptTest : public ::testing::TestWithParam<Script> {};

TEST_P(GestureScriptTest, AnswersEveryInputAsScripted) {
  const Script& script = GetParam();
  // A new recognizer is disabled and ignores the trigger, so it must be armed before the first
  // step. Each script gets its own, and no state passes between them.
  R recognizer(script.configuration);
  recognizer.arm();
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const R::Result result = recognizer.handle(script.steps[i].input);
    EXPECT_EQ(result.swallow, script.steps[i].expected.swallow);
    EXPECT_EQ(result.effects, script.steps[i].expected.effects);
  }
  // States carry times and are compared with them. The scripts write the end of a cooldown as a
  // sum, such as 10.40 + 0.2, which keeps the rounding of the addition instead of a retyped
  // decimal.
  EXPECT_EQ(recognizer.state(), script.finalState) << recognizer.state().description();
}

// Both configurations keep the default timing, which the scripts' numbers rest on. After a release
// at 10.10, a press at 10.35 is within 0.3 seconds and locks, while one at 10.45 is 0.35 late and
// cancels, even with no timeout delivered. A session that ends at 10.30 cools down until 10.50, so
// a press at 10.40 is ignored together with its release, and one at 10.60 opens a new session.
const TriggerKeyConfiguration kFn;

// The same input can end a session in two ways. A trigger key found up cancels a session that is
// still pending but stops one that is holding, so a missed release does not throw away a real
// dictation. Another key cancels only on its first press inside the interrupt window; repeats and
// later presses pass. Escape is swallowed with its repeats and one key-up, so no other program
// sees half a keystroke, but with Shift it passes. After a disarm, later inputs get empty answers.
INSTANTIATE_TEST_SUITE_P(
    Gestures, GestureScriptTest,
    ::testing::Values(
        Script{"TapWithoutSecondPressCancels",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::triggerUp(10.10), {false, {E::cancelTimeout(T::hold), E::scheduleTimeout(T::doubleTap, 0.3)}}},
                {I::timeout(T::doubleTap, 10.40), {false, ending(E::cancelRecording())}}},
               S::cooldown(10.40 + 0.2)},
        Script{"DoubleTapLocksAndTheNextPressStops",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::triggerUp(10.10), {false, {E::cancelTimeout(T::hold), E::scheduleTimeout(T::doubleTap, 0.3)}}},
                {I::triggerDown(10.35), {false, {E::cancelTimeout(T::doubleTap), E::lock()}}},
                {I::triggerUp(10.45), {}},
                {I::triggerDown(12.00), {false, ending(E::stopRecording())}}},
               S::cooldown(12.00 + 0.2)},
        Script{"SecondPressTooLateCancels",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::triggerUp(10.10), {false, {E::cancelTimeout(T::hold), E::scheduleTimeout(T::doubleTap, 0.3)}}},
                {I::triggerDown(10.45), {false, ending(E::cancelRecording())}}},
               S::cooldown(10.45 + 0.2)},
        Script{"ReleaseAtTheHoldMinimumStops",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}}, {I::triggerUp(10.30), {false, ending(E::stopRecording())}}},
               S::cooldown(10.30 + 0.2)},
        Script{"CooldownIgnoresAnEarlyPress",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::triggerUp(10.30), {false, ending(E::stopRecording())}},
                {I::triggerDown(10.40), {}},
                {I::triggerUp(10.45), {}},
                {I::triggerDown(10.60), {false, kStart}}},
               S::pending(10.60)},
        Script{"HoldTimeoutQueriesAndAMissedReleaseStops",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::timeout(T::hold, 10.25), {false, {E::queryPhysicalKeyState()}}},
                {I::physicalKeyState(false, 10.25), {false, ending(E::stopRecording())}}},
               S::cooldown(10.25 + 0.2)},
        Script{"MissedReleaseWhilePendingCancels",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::physicalKeyState(false, 10.10), {false, ending(E::cancelRecording())}}},
               S::cooldown(10.10 + 0.2)},
        Script{"OtherKeyInsideTheInterruptWindowCancelsAndPasses",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::keyDown(kA, 0, false, 10.50), {false, ending(E::cancelRecording())}}},
               S::cooldown(10.50 + 0.2)},
        Script{"OtherKeyLateRepeatedOrAfterTheWindowPasses",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::timeout(T::hold, 10.25), {false, {E::queryPhysicalKeyState()}}},
                {I::keyDown(kA, 0, true, 10.50), {}},
                {I::timeout(T::interrupt, 10.90), {}},
                {I::keyDown(kA, 0, false, 10.95), {}},
                {I::keyDown(kA, 0, false, 11.00), {}}},
               S::holding(10.00)},
        Script{"ShiftWithRightCommandStillInterruptsButEscapeWithShiftPasses",
               rightCommand(),
               {{I::triggerDown(10.00), {false, kStart}},
                {I::keyDown(kEscape, 0x100000 | kShift, false, 10.10), {}},
                {I::keyDown(kA, 0x100000 | kShift, false, 10.50), {false, ending(E::cancelRecording())}}},
               S::cooldown(10.50 + 0.2)},
        Script{"EscapeWithTheTriggersOwnModifierCancelsAndIsSwallowedUntilItsKeyUp",
               rightCommand(),
               {{I::triggerDown(10.00), {false, kStart}},
                {I::keyDown(kEscape, 0x100000, false, 10.10), {true, ending(E::cancelRecording())}},
                {I::keyDown(kEscape, 0x100000, true, 10.20), {true, {}}},
                {I::keyUp(kEscape, 0, 10.30), {true, {}}},
                {I::keyUp(kEscape, 0, 10.40), {}}},
               S::cooldown(10.10 + 0.2)},
        Script{"EnterLockSwallowsReturnAndItsKeyUp",
               rightCommand(true),
               {{I::triggerDown(10.00), {false, kStart}},
                {I::keyDown(kReturn, 0x100000, false, 10.50),
                 {true, {E::cancelTimeout(T::hold), E::cancelTimeout(T::interrupt), E::lock()}}},
                {I::keyUp(kReturn, 0x100000, 10.60), {true, {}}},
                {I::triggerUp(10.70), {}}},
               S::locked()},
        Script{"ReturnWithShiftInterruptsInsteadOfLocking",
               rightCommand(true),
               {{I::triggerDown(10.00), {false, kStart}},
                {I::keyDown(kReturn, 0x100000 | kShift, false, 10.50), {false, ending(E::cancelRecording())}}},
               S::cooldown(10.50 + 0.2)},
        Script{"ReturnWithTheOptionOffInterruptsInsideAndPassesAfterTheWindow",
               rightCommand(false),
               {{I::triggerDown(10.00), {false, kStart}},
                {I::timeout(T::interrupt, 11.00), {}},
                {I::keyDown(kReturn, 0, false, 11.10), {}}},
               S::pending(10.00)},
        Script{"EscapeCancelsAwaitingAndLockedSessions",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::triggerUp(10.10), {false, {E::cancelTimeout(T::hold), E::scheduleTimeout(T::doubleTap, 0.3)}}},
                {I::keyDown(kEscape, 0, false, 10.20), {true, ending(E::cancelRecording())}}},
               S::cooldown(10.20 + 0.2)},
        Script{"EscapeCancelsProcessingOnlyWhilePostSessionWorkIsInFlight",
               kFn,
               {{I::keyDown(kEscape, 0, false, 10.00), {}},
                {I::postSessionWorkChanged(true), {}},
                {I::keyDown(kEscape, kShift, false, 10.10), {}},
                {I::keyDown(kEscape, 0, false, 10.20), {true, {E::cancelRecording()}}}},
               S::idle()},
        Script{"RequestsOutsideASession",
               kFn,
               {{I::cancelRequested(10.00), {false, {E::cancelRecording()}}}, {I::stopRequested(10.10), {}}},
               S::idle()},
        Script{"StopRequestedEndsALockedSession",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::triggerUp(10.10), {false, {E::cancelTimeout(T::hold), E::scheduleTimeout(T::doubleTap, 0.3)}}},
                {I::triggerDown(10.20), {false, {E::cancelTimeout(T::doubleTap), E::lock()}}},
                {I::stopRequested(11.00), {false, ending(E::stopRecording())}}},
               S::cooldown(11.00 + 0.2)},
        Script{"DisarmWhileHoldingCancelsTheSession",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::timeout(T::hold, 10.25), {false, {E::queryPhysicalKeyState()}}},
                {I::disarm(), {false, ending(E::cancelRecording())}},
                {I::postSessionWorkChanged(true), {}},
                {I::keyDown(kEscape, 0, false, 10.40), {}},
                {I::triggerDown(10.50), {}}},
               S::disabled()},
        Script{"DisarmInCooldownOnlyCancelsTimers",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::triggerUp(10.30), {false, ending(E::stopRecording())}},
                {I::disarm(),
                 {false, {E::cancelTimeout(T::hold), E::cancelTimeout(T::doubleTap), E::cancelTimeout(T::interrupt)}}}},
               S::disabled()},
        // While a dictation is being processed every trigger is refused; opening a session
        // would let its quick release or an interrupting key cancel that dictation.
        Script{"NoSessionOpensWhileADictationIsProcessed",
               kFn,
               {{I::postSessionWorkChanged(true), {}},
                {I::triggerDown(10.00), {}},
                {I::keyDown(kA, 0, false, 10.05), {}},
                {I::triggerUp(10.10), {}},
                {I::keyDown(kEscape, 0, false, 10.20), {true, {E::cancelRecording()}}}},
               S::idle()},
        Script{"ARefusedSessionEndsWithoutACommand",
               kFn,
               {{I::triggerDown(10.00), {false, kStart}},
                {I::sessionRefused(10.01),
                 {false, {E::cancelTimeout(T::hold), E::cancelTimeout(T::doubleTap), E::cancelTimeout(T::interrupt)}}},
                {I::keyDown(kA, 0, false, 10.05), {}},
                {I::triggerUp(10.10), {}},
                {I::sessionRefused(10.20), {}}},
               S::cooldown(10.01 + 0.2)}),
    scriptName);

TEST(TriggerGestureRecognizerTest, ArmOnlyLeavesDisabledAndEmptiesTheSwallowedKeys) {
  R recognizer(kFn);
  // While disabled, a trigger press gets the empty answer and opens nothing.
  EXPECT_EQ(recognizer.handle(I::triggerDown(1.0)), R::Result{});
  recognizer.arm();
  EXPECT_EQ(recognizer.state(), S::idle());
  recognizer.handle(I::triggerDown(2.0));
  // Escape cancels the session opened at 2.0 and starts a cooldown until 2.3. Its key code stays
  // in the swallowed set because the matching key-up has still to come.
  recognizer.handle(I::keyDown(kEscape, 0, false, 2.1));
  EXPECT_TRUE(recognizer.swallowedKeyCodes().contains(kEscape)) << "kept until Escape's key-up";
  recognizer.arm();
  EXPECT_EQ(recognizer.state(), S::cooldown(2.1 + 0.2)) << "arm outside disabled changes nothing";
  // Escape's key-up never came, yet the set is empty after the disarm. The trigger, pressed at 2.0
  // and not released, still counts as held, since disarming does not move the key.
  recognizer.handle(I::disarm());
  EXPECT_TRUE(recognizer.swallowedKeyCodes().empty());
  EXPECT_FALSE(recognizer.postSessionWorkInFlight());
  EXPECT_TRUE(recognizer.triggerPhysicallyHeld()) << "disarm keeps the physical state";
}

TEST(TriggerGestureRecognizerTest, EnterLockNeedsThePhysicalKeyHeldAndNoSecureInput) {
  // Each round takes away one condition of the Enter lock and leaves the other in place: first the
  // key is reported up without secure input, then secure input is on with the key held.
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure input on" : "trigger released");
    R recognizer(rightCommand(true));
    recognizer.arm();
    recognizer.handle(I::secureInputChanged(secure));
    recognizer.handle(I::triggerDown(10.0));
    // Reporting the key up cancels the pending session, so the Return that follows finds none to
    // lock. In the other round the session is still open, and secure input alone has to prevent
    // the lock.
    if (!secure) recognizer.handle(I::physicalKeyState(false, 10.05));
    else recognizer.handle(I::physicalKeyState(true, 10.05));
    const R::Result result = recognizer.handle(I::keyDown(kReturn, 0, false, 10.05));
    // Return must also reach the program in front, because a Return that does not lock is ordinary
    // typing.
    EXPECT_FALSE(result.swallow);
    EXPECT_NE(recognizer.state(), S::locked());
  }
}

TEST(TriggerGestureRecognizerTest, DescriptionsNameTheCaseAndPayload) {
  // Times are printed with three decimals, so a whole 10 becomes 10.000; a state without times is
  // just its name.
  EXPECT_EQ(S::awaitingSecondTap(10, 10.1).description(), "awaitingSecondTap(t0: 10.000, releasedAt: 10.100)");
  EXPECT_EQ(S::idle().description(), "idle");
  EXPECT_EQ(toString(E::Kind::cancelRecording), "cancelRecording");
}

}  // namespace
}  // namespace murmly
