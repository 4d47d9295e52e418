/*
 * Drives EventTapController with a scripted keyboard and checks the effect batches, errors and log
 * lines that come out. The fixture's tests run on one thread with two manual executors: key events
 * return their TapAnswer directly, while batches and errors arrive in batches_ and errors_ only
 * once main_ has run. Time-outs and watchdog ticks come due only when a test advances the tap
 * executor's clock. The two tests at the end use a real tap thread instead, to cover a controller
 * released after a timed-out stop and requests that cross with key events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeKeyboard.h"
#include "trigger/EventTapController.h"

namespace murmly {
namespace {

using Effect = TriggerGestureRecognizer::Effect;
using Batch = std::vector<Effect>;
using Type = KeyboardEvent::Type;

constexpr std::uint64_t kFnFlag = 0x800000;
constexpr std::uint64_t kCommand = 0x100000;
constexpr std::uint64_t kControl = 0x40000;

// Expected values are lists of batches, so the tests check how effects are grouped as well as
// their order: a start and a stop sent separately equal {kStart, kStop}, not one batch of two
// effects.
const Batch kStart = {Effect::startRecording()};
const Batch kStop = {Effect::stopRecording()};
const Batch kCancel = {Effect::cancelRecording()};
const Batch kLock = {Effect::lock()};

TriggerKeyConfiguration binding(TriggerBinding b, bool enterLock = false) {
  TriggerKeyConfiguration c;
  c.binding = b;
  c.enterLockEnabled = enterLock;
  return c;
}

// The controller on two loops the test drives: the tap thread's and the main executor's, each on
// its own virtual time, with the keyboard scripted.
class EventTapControllerTest : public ::testing::Test {
 protected:
  // Both executors and the keyboard belong to the fixture, so several controllers made in one test
  // share them, as well as the lists their callbacks append to. The default configuration binds
  // Fn, and the last dependency is the time-out of stop().
  std::shared_ptr<EventTapController> make(TriggerKeyConfiguration configuration = {}) {
    auto controller = EventTapController::create(
        std::move(configuration),
        {main_, keyboard_, [this] { return std::make_shared<testing::ManualTapThread>(tap_); }, seconds(1.0)});
    controller->onSessionEffects = [this](const Batch& batch) { batches_.push_back(batch); };
    controller->onError = [this](const MurmlyError& error) { errors_.push_back(error); };
    return controller;
  }
  // Started, trusted, with a tap: the recogniser is armed.
  std::shared_ptr<EventTapController> running(TriggerKeyConfiguration configuration = {}) {
    auto controller = make(std::move(configuration));
    // start() has to come first: a trust request made before it is dropped. The tap itself appears
    // only when settle() runs that request on the tap executor.
    controller->start();
    controller->setAccessibilityTrusted(true);
    settle();
    EXPECT_TRUE(keyboard_.hasLiveTap());
    return controller;
  }
  // The tap loop goes first because its work posts results to main; in the other order those
  // results would wait for the next call.
  void settle() {
    tap_.runUntilIdle();
    main_.runUntilIdle();
  }
  // Only the tap executor's clock moves; main just delivers what the tap side posted meanwhile.
  void after(double s) {
    tap_.advanceBy(seconds(s));
    main_.runUntilIdle();
  }
  // Fn pressed and released, as the keyboard reports it.
  void fnDown() {
    // The physical state changes before the event goes out, because the controller reads it too,
    // for example at the hold time-out. An event without it would look like a key that is already
    // up again.
    keyboard_.flagsDown |= kFnFlag;
    EXPECT_EQ(keyboard_.flagsChanged(63, kFnFlag), TapAnswer::pass);
    main_.runUntilIdle();
  }
  void fnUp() {
    keyboard_.flagsDown &= ~kFnFlag;
    EXPECT_EQ(keyboard_.flagsChanged(63, 0), TapAnswer::pass);
    main_.runUntilIdle();
  }
  // Empties the list as it returns it, so the next check sees only batches that arrived after this
  // one.
  std::vector<Batch> takeBatches() { return std::exchange(batches_, {}); }

  ScopedLogCapture logs_;
  ManualExecutor main_{"main"};
  ManualExecutor tap_{"tap"};
  testing::FakeKeyboard keyboard_;
  std::vector<Batch> batches_;
  std::vector<MurmlyError> errors_;
};

TEST_F(EventTapControllerTest, StartStopAndRequestsOutsideTheThreadsLife) {
  auto controller = make();
  controller->setAccessibilityTrusted(true);
  EXPECT_FALSE(controller->stop());
  settle();
  EXPECT_EQ(keyboard_.tapsCreated(), 0) << "a request before start is dropped";
  EXPECT_TRUE(logs_.messages("triggerkey").empty()) << "stop before start logs nothing";

  controller->start();
  controller->start();
  // Comparing the whole list shows that the second start() logged no second thread, and that the
  // earlier stop() left no line.
  EXPECT_EQ(logs_.messages("triggerkey"),
            std::vector<std::string>{"Trigger key tap thread started (binding: Fn)"});
  EXPECT_FALSE(keyboard_.hasLiveTap()) << "start creates no tap";
  controller->setAccessibilityTrusted(true);
  settle();
  EXPECT_TRUE(keyboard_.tapEnabled());
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Event tap created and enabled"));

  controller->stop();
  // Checked without settle(): stop() has completed the teardown by the time it returns.
  EXPECT_FALSE(keyboard_.hasLiveTap());
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Event tap torn down (stopping)"));
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Trigger key tap thread stopped"));
  controller->setAccessibilityTrusted(true);
  settle();
  EXPECT_EQ(keyboard_.tapsCreated(), 1) << "a request after stop is dropped";
  EXPECT_TRUE(errors_.empty());
}

TEST_F(EventTapControllerTest, TapCreationFailuresAreReported) {
  struct Case {
    const char* name;
    bool trusted, failCreation, failAttach;
    LogLevel level;
    const char* line;
    std::vector<MurmlyError> errors;
  };
  // The controller is told it is trusted in all three cases. In the first the keyboard denies it,
  // which gives a notice and no error, since a missing permission is not a failed creation. The
  // other two fail at successive steps, creating the tap and attaching its source, and report the
  // same error with different log lines.
  const Case cases[] = {
      {"untrusted", false, false, false, LogLevel::notice, "Not creating the event tap: Accessibility is not granted", {}},
      {"no tap", true, true, false, LogLevel::error, "CGEvent.tapCreate returned nil — the keyboard bits were stripped",
       {MurmlyError::eventTapCreationFailed()}},
      {"no source", true, false, true, LogLevel::error, "CFMachPortCreateRunLoopSource returned nil",
       {MurmlyError::eventTapCreationFailed()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    keyboard_.trusted = c.trusted;
    keyboard_.failCreation = c.failCreation;
    keyboard_.failAttach = c.failAttach;
    auto controller = make();
    controller->start();
    controller->setAccessibilityTrusted(true);
    settle();
    EXPECT_FALSE(keyboard_.hasLiveTap());
    EXPECT_TRUE(logs_.contains(c.level, c.line));
    EXPECT_EQ(errors_, c.errors);
    controller->stop();
  }
}

// Recording starts on the press itself, before it is known whether this is a hold or the first
// half of a double tap. The hold time-out then confirms it without a new batch, and from there the
// release stops the recording.
TEST_F(EventTapControllerTest, HoldingFnRecordsAndReleasingStops) {
  auto controller = running();
  fnDown();
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kStart});
  after(0.25);  // hold time-out: the physical state is read, Fn is still down
  EXPECT_TRUE(takeBatches().empty());
  after(1.0);
  fnUp();
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kStop});
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Session effects: startRecording"));
  EXPECT_TRUE(logs_.containsFragment(LogLevel::info, "Warm-up: triggerHop="));
  EXPECT_TRUE(logs_.containsFragment(LogLevel::debug, "idle -> pending(t0: "));
  controller->stop();
}

TEST_F(EventTapControllerTest, OurOwnEventsPassUntouchedAndDoNotCountAsLife) {
  auto controller = running();
  fnDown();
  takeBatches();
  for (int i = 0; i < 3; ++i) {
    // Escape would cancel; with the marker it is not even looked at.
    EXPECT_EQ(keyboard_.deliver({Type::keyDown, 53, false, 0, kSyntheticEventMarker}), TapAnswer::pass);
    // Flags of 0 for key code 63 would read as a release of Fn and stop the recording if the
    // marker were not checked first.
    EXPECT_EQ(keyboard_.deliver({Type::flagsChanged, 63, false, 0, kSyntheticEventMarker}), TapAnswer::pass);
    after(1.0);
  }
  // Three rounds of one second exceed the two-second limit. The marked events arrived all through
  // that time, so the health line below shows that they do not count as signs of a working tap.
  EXPECT_TRUE(takeBatches().empty()) << "the session goes on";
  EXPECT_TRUE(logs_.contains(LogLevel::error, "Tap health: the trigger key is held but no events have arrived for >2 s"));
  after(3.0);
  int lines = 0;
  for (const auto& m : logs_.messages("triggerkey")) lines += m.starts_with("Tap health:") ? 1 : 0;
  EXPECT_EQ(lines, 1) << "once per hold";
  controller->stop();
}

TEST_F(EventTapControllerTest, APlainKeyChordEndsWhenTheKeyIsReleasedAfterItsModifier) {
  auto controller = running(binding(TriggerBinding::plainKey(49, kControl)));
  // Hold: Control-Space down, Control released first, then Space.
  keyboard_.keysDown = {49};
  EXPECT_EQ(keyboard_.keyDown(49, kControl), TapAnswer::pass);
  after(0.5);
  EXPECT_EQ(keyboard_.keyDown(49, 0, true), TapAnswer::pass) << "auto-repeat without Control passes";
  keyboard_.keysDown.clear();
  // The release is recognised by key code alone. If it also needed Control, letting go of the
  // modifier first would leave the recording running.
  EXPECT_EQ(keyboard_.keyUp(49, 0), TapAnswer::pass);
  main_.runUntilIdle();
  EXPECT_EQ(takeBatches(), (std::vector<Batch>{kStart, kStop}));

  // Double tap of the chord, Control let go first each time.
  after(1.0);
  // Down at 0 s, up at 0.05 s, down again at 0.15 s. The first release sends no stop, because a
  // quick tap may be the start of a double tap, and the second press locks the recording.
  keyboard_.keyDown(49, kControl);
  after(0.05);
  keyboard_.keyUp(49, 0);
  after(0.1);
  keyboard_.keyDown(49, kControl);
  main_.runUntilIdle();
  EXPECT_EQ(takeBatches(), (std::vector<Batch>{kStart, kLock}));
  // In a locked session the release changes nothing; it is the next press that stops.
  keyboard_.keyUp(49, 0);
  after(1.0);
  keyboard_.keyDown(49, kControl);
  main_.runUntilIdle();
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kStop});

  // With other modifiers the key is another key: it interrupts a fresh press.
  after(1.0);
  keyboard_.keysDown = {49};
  keyboard_.keyDown(49, kControl);
  after(0.1);
  // Only 0.1 s into the press, so the hold is not confirmed yet and a foreign key cancels. The
  // auto-repeat without Control further up did not count as foreign and left the recording alone.
  EXPECT_EQ(keyboard_.keyDown(49, kControl | kCommand), TapAnswer::pass);
  main_.runUntilIdle();
  EXPECT_EQ(takeBatches(), (std::vector<Batch>{kStart, kCancel}));
  controller->stop();
}

// Both Command keys share one flag bit, so the event for the right key's release looks as if it
// were still held. Only the watchdog's look at the physical state can end this recording.
TEST_F(EventTapControllerTest, ARightCommandReleaseHiddenByLeftCommandEndsAtTheNextWatchdogTick) {
  auto controller = running(binding(TriggerBinding::modifierKey(54)));
  keyboard_.flagsDown = kCommand;
  keyboard_.flagsChanged(54, kCommand);
  after(0.3);
  keyboard_.flagsChanged(55, kCommand);  // Left Command down too
  keyboard_.flagsChanged(54, kCommand);  // Right released: Command still set, not a release
  after(0.0);
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kStart});
  keyboard_.flagsDown = 0;
  keyboard_.flagsChanged(55, 0);  // not the trigger's key code
  // The clock now stands at 0.3 + 0.69 = 0.99 s, just short of the tick at 1 s; the 0.02 s that
  // follow cross it.
  after(0.69);
  EXPECT_TRUE(takeBatches().empty());
  after(0.02);  // the watchdog's first tick, one second after the tap thread started
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kStop});
  controller->stop();
}

TEST_F(EventTapControllerTest, EnterLockReadsThePhysicalStateFirst) {
  auto controller = running(binding(TriggerBinding::modifierKey(61), true));
  keyboard_.flagsDown = 0x80000;
  keyboard_.flagsChanged(61, 0x80000);
  EXPECT_EQ(keyboard_.keyDown(36, 0x80000), TapAnswer::swallow);
  // The key-up is swallowed along with its key-down, so the application does not see half a
  // keystroke.
  EXPECT_EQ(keyboard_.keyUp(36, 0x80000), TapAnswer::swallow);
  main_.runUntilIdle();
  EXPECT_EQ(takeBatches(), (std::vector<Batch>{kStart, kLock}));
  // The recording is locked by now, so letting go of the trigger key must not stop it.
  keyboard_.flagsChanged(61, 0);
  after(1.0);
  keyboard_.flagsChanged(61, 0x80000);
  keyboard_.flagsDown = 0;
  keyboard_.flagsChanged(61, 0);
  main_.runUntilIdle();
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kStop});

  // The release was never delivered: Return finds the key up, the recording is cancelled and
  // Return reaches the application.
  after(1.0);
  keyboard_.flagsDown = 0x80000;
  keyboard_.flagsChanged(61, 0x80000);
  keyboard_.flagsDown = 0;
  // Judged by delivered events alone, the trigger key would still be held, and this key would lock
  // a recording that nobody is holding and be swallowed.
  EXPECT_EQ(keyboard_.keyDown(76, 0), TapAnswer::pass);
  main_.runUntilIdle();
  EXPECT_EQ(takeBatches(), (std::vector<Batch>{kStart, kCancel}));
  controller->stop();
}

TEST_F(EventTapControllerTest, WithdrawnTrustCancelsTheSessionThenReportsRevoked) {
  auto controller = running();
  fnDown();
  controller->setAccessibilityTrusted(false);
  settle();
  EXPECT_EQ(takeBatches(), (std::vector<Batch>{kStart, kCancel}));
  EXPECT_EQ(errors_, std::vector<MurmlyError>{MurmlyError::accessibilityRevoked()});
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Event tap torn down (accessibilityRevoked)"));
  EXPECT_FALSE(keyboard_.hasLiveTap());

  // Also without a tap, and then granted again.
  controller->setAccessibilityTrusted(false);
  settle();
  // The list was not cleared, so it holds both reports: a withdrawal is reported even when no tap
  // is left to tear down.
  EXPECT_EQ(errors_.size(), 2u);
  controller->setAccessibilityTrusted(true);
  settle();
  EXPECT_TRUE(keyboard_.tapEnabled());
  // Fn is still down from a press made before the tap was torn down. Its release reaches the new
  // tap and produces no batch, so the check below finds only the start of the new press.
  fnUp();
  after(1.0);
  fnDown();
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kStart}) << "armed again";
  controller->stop();
}

// Key events can be lost while the tap is off, a release among them, so the open recording is
// cancelled in all four cases. An error is reported only if switching the tap on again fails.
TEST_F(EventTapControllerTest, ATapSwitchedOffIsDisarmedAndReEnabled) {
  struct Case {
    const char* name;
    bool enableFails;
    bool silently;  // found by the watchdog rather than told by the system
    std::vector<MurmlyError> errors;
    const char* line;
  };
  const Case cases[] = {
      {"notice, re-enabled", false, false, {}, "Event tap disabled out of band (type 4294967294) — disarming, then re-enabling"},
      {"notice, stays off", true, false, {MurmlyError::eventTapUnhealthy()},
       "Event tap disabled out of band (type 4294967294) — disarming, then re-enabling"},
      {"watchdog, re-enabled", false, true, {}, "Watchdog found the tap disabled — disarming, then re-enabling"},
      {"watchdog, stays off", true, true, {MurmlyError::eventTapUnhealthy()},
       "Watchdog found the tap disabled — disarming, then re-enabling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    // The previous case may have left enabling broken and Fn held down; running() needs a working
    // tap and a released key.
    keyboard_.enableFails = false;
    keyboard_.flagsDown = 0;
    auto controller = running();
    fnDown();
    keyboard_.enableFails = c.enableFails;
    if (c.silently) {
      keyboard_.disableSilently();
      // Nothing announces a silent switch-off, so the clock has to reach the watchdog's tick one
      // second after the start.
      after(1.0);
    } else {
      keyboard_.disableOutOfBand(Type::tapDisabledByTimeout);
      main_.runUntilIdle();
    }
    EXPECT_EQ(takeBatches(), (std::vector<Batch>{kStart, kCancel}));
    EXPECT_EQ(errors_, c.errors);
    EXPECT_TRUE(logs_.contains(LogLevel::error, c.line));
    EXPECT_EQ(keyboard_.tapEnabled(), !c.enableFails);
    controller->stop();
  }
}

// Unlike a tap that is merely switched off, a dead port cannot be enabled again. The watchdog
// replaces the tap without a new trust request, and the error is reported even though the
// replacement works.
TEST_F(EventTapControllerTest, ADeadConnectionIsReportedAndTheTapRecreated) {
  auto controller = running();
  keyboard_.breakConnection();
  after(1.0);
  EXPECT_TRUE(logs_.contains(LogLevel::error, "Tap mach port invalidated — recreating"));
  EXPECT_EQ(errors_, std::vector<MurmlyError>{MurmlyError::eventTapUnhealthy()});
  EXPECT_EQ(keyboard_.tapsCreated(), 2);
  EXPECT_TRUE(keyboard_.tapEnabled());
  controller->stop();
}

TEST_F(EventTapControllerTest, RequestsFromTheMainThread) {
  auto controller = running();
  // True asks for a cancel, false for a stop. With no session open the stop is dropped, so two
  // requests give one batch.
  controller->requestSessionEnd(true);
  controller->requestSessionEnd(false);
  settle();
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kCancel}) << "a cancel outside a session still goes out";
  fnDown();
  controller->requestSessionEnd(false);
  settle();
  EXPECT_EQ(takeBatches(), (std::vector<Batch>{kStart, kStop}));
  fnUp();

  // A secure-input report keeps Return from locking.
  after(1.0);
  // The second controller uses the same keyboard and executors, so the first has to give up its
  // tap before the other starts.
  controller->stop();
  auto locking = running(binding(TriggerBinding::modifierKey(63), true));
  locking->setSecureInputActive(true);
  settle();
  fnDown();
  // As locking is ruled out, Return counts as any other key: it passes to the application and
  // interrupts the fresh press, which gives a cancel instead of a lock.
  EXPECT_EQ(keyboard_.keyDown(36), TapAnswer::pass);
  main_.runUntilIdle();
  EXPECT_EQ(takeBatches(), (std::vector<Batch>{kStart, kCancel}));
  locking->stop();
}

TEST_F(EventTapControllerTest, ThePostSessionFlagOutlivesATapAndReachesALaterStart) {
  auto controller = make();
  controller->setPostSessionWorkInFlight(true);  // before start: remembered, not dropped
  controller->start();
  controller->setAccessibilityTrusted(true);
  settle();
  // No recording is open here. Escape is swallowed only because the flag says that work on an
  // earlier one is still going on.
  EXPECT_EQ(keyboard_.keyDown(53), TapAnswer::swallow);
  keyboard_.keyUp(53);
  main_.runUntilIdle();
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kCancel}) << "Escape cancels the processing";

  // Trust withdrawn and granted again while the dictation is still processed.
  controller->setAccessibilityTrusted(false);
  controller->setAccessibilityTrusted(true);
  settle();
  EXPECT_EQ(keyboard_.keyDown(53), TapAnswer::swallow);
  main_.runUntilIdle();
  // The single cancel comes from Escape; withdrawing trust adds none of its own, since no session
  // was open.
  EXPECT_EQ(takeBatches(), std::vector<Batch>{kCancel});
  controller->stop();
}

// The result is true only for the controller that had a recording open, so a caller can tell
// whether stopping ended one.
TEST_F(EventTapControllerTest, StopAnswersWhetherItCancelledASession) {
  auto idle = running();
  EXPECT_FALSE(idle->stop());
  auto recording = running();
  fnDown();
  EXPECT_TRUE(recording->stop());
}

// stop() gives up after its time-out while the tap thread is busy; the owner then lets go of
// the controller. The tap still calls back into it before the thread gets to the teardown: the
// tap must keep it alive (AddressSanitizer sees the use after free otherwise).
TEST(EventTapControllerThreadTest, AControllerReleasedAfterAStopThatTimedOutStaysAliveForItsTap) {
  // The outcome depends on how the threads interleave, so the scenario is repeated to meet more
  // orders.
  for (int round = 0; round < 20; ++round) {
    testing::FakeKeyboard keyboard;
    ManualExecutor main("main");
    std::shared_ptr<TapThread> thread = makeTriggerTapThread();
    auto controller = EventTapController::create(
        {}, {main, keyboard, [thread] { return thread; }, std::chrono::milliseconds(5)});
    controller->start();
    controller->setAccessibilityTrusted(true);
    // An empty job queued behind the trust request; once it has run, the tap has been created.
    thread->runAndWait([] {}, std::nullopt);
    ASSERT_TRUE(keyboard.hasLiveTap());

    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::optional<TapAnswer>> answer;
    auto answered = answer.get_future();
    // Occupies the tap thread until `release` is set, so the teardown cannot run within the 5 ms
    // that stop() waits. The key event then comes in through the tap after the test has dropped
    // its reference to the controller.
    thread->runLoop().post([&keyboard, released, &answer] {
      released.wait();
      answer.set_value(keyboard.flagsChanged(63, 0x800000));
    });
    controller->stop();  // times out: the thread is blocked
    std::weak_ptr<EventTapController> weak = controller;
    controller.reset();
    thread.reset();
    release.set_value();
    EXPECT_EQ(answered.get(), TapAnswer::pass);
    // The teardown runs on the tap thread at some later moment, so the test polls for the
    // controller's end, up to 2000 times with a pause of 1 ms.
    for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired()) << "released once the late teardown ran";
    EXPECT_FALSE(keyboard.hasLiveTap());
  }
}

// Key events on a real tap thread while the main thread keeps posting requests: every batch that
// reaches main must still form whole sessions (ThreadSanitizer watches the crossings).
TEST(EventTapControllerThreadTest, EventsAndRequestsCrossingOnRealThreadsKeepSessionsWhole) {
  for (int round = 0; round < 10; ++round) {
    testing::FakeKeyboard keyboard;
    ManualExecutor main("main");
    std::shared_ptr<TapThread> thread = makeTriggerTapThread();
    // stop() must finish its teardown here, however long a loaded machine keeps the tap thread
    // from its queue: a stop that gave up would deliver its cancel after the checks below.
    auto controller =
        EventTapController::create({}, {main, keyboard, [thread] { return thread; }, std::chrono::seconds(60)});
    std::vector<Effect::Kind> commands;
    // Called from main.runUntilIdle() on this thread, so the vector needs no lock.
    controller->onSessionEffects = [&commands](const Batch& batch) {
      for (const auto& effect : batch) commands.push_back(effect.kind());
    };
    controller->start();
    controller->setAccessibilityTrusted(true);
    thread->runAndWait([] {}, std::nullopt);

    // Even rounds press Fn and odd ones release it. Escape goes down at i = 3, 10, 17 and up one
    // round later, so it meets Fn both released (3) and held (10). Meanwhile this thread sets the
    // post-session flag in every third round and asks for a cancel at 0, 10, 20 or a stop at 5,
    // 15, 25.
    for (int i = 0; i < 60; ++i) {
      thread->runLoop().post([&keyboard, i] {
        const std::uint64_t flags = i % 2 == 0 ? kFnFlag : 0;
        keyboard.flagsDown = flags;  // only this thread writes it
        keyboard.flagsChanged(63, flags);
        if (i % 7 == 3) keyboard.keyDown(53);
        if (i % 7 == 4) keyboard.keyUp(53);
      });
      controller->setPostSessionWorkInFlight(i % 3 == 0);
      if (i % 5 == 0) controller->requestSessionEnd(i % 10 == 0);
      main.runUntilIdle();
    }
    controller->stop();
    // Delivers what stop() posted, such as the cancel of a session still open, before the commands
    // are examined.
    main.runUntilIdle();

    // The exact sequence differs from run to run, so only its grammar is checked: a start needs a
    // closed session, a lock or stop needs an open one, and a cancel may come at either time.
    bool inSession = false;
    for (const Effect::Kind kind : commands) {
      switch (kind) {
        case Effect::Kind::startRecording:
          EXPECT_FALSE(inSession);
          inSession = true;
          break;
        case Effect::Kind::lock: EXPECT_TRUE(inSession); break;
        case Effect::Kind::stopRecording:
          EXPECT_TRUE(inSession);
          inSession = false;
          break;
        case Effect::Kind::cancelRecording: inSession = false; break;  // also outside a session
        default: ADD_FAILURE() << "not a session command";
      }
    }
    EXPECT_FALSE(inSession) << "stop cancels a session still open";
  }
}

}  // namespace
}  // namespace murmly
