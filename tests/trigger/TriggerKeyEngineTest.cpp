/*
 * Runs a real trigger key engine against a scripted keyboard and two manual executors, one for the
 * main queue and one for the tap thread, and checks which callbacks come out and in what order.
 * The fixture turns each callback into a short string in one shared list, which take() hands over
 * and empties, so an expectation covers what happened since the previous take. Queued work runs
 * when a test drains an executor or advances its clock, so the timed steps do not depend on real
 * time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeKeyboard.h"
#include "trigger/TriggerKeyEngine.h"

namespace murmly {
namespace {

constexpr std::uint64_t kFnFlag = 0x800000;

// Reports whatever the test last wrote to active and sends no notice of a change, so the engine
// has to read it to find out.
class ScriptedSecureInput final : public SecureInputSource {
 public:
  bool active = false;
  bool isActive() const override { return active; }
  std::optional<std::string> holderName() const override { return std::nullopt; }
};

class TriggerKeyEngineTest : public ::testing::Test {
 protected:
  // The callbacks are set after creation and before any start, so reports made inside start() are
  // recorded too. Each tap thread the factory makes runs on the same tap_ executor, so one
  // settle() drains a replaced tap as well as its successor.
  std::shared_ptr<TriggerKeyEngine> make(TriggerKeyConfiguration configuration = {},
                                         std::unique_ptr<SecureInputMonitor> secureInputMonitor = {}) {
    auto engine = TriggerKeyEngine::create(
        std::move(configuration),
        {main_, keyboard_, secureInput_, [this] { return std::make_shared<testing::ManualTapThread>(tap_); }}, {},
        std::move(secureInputMonitor));
    engine->onTriggerDown = [this] { calls_.emplace_back("down"); };
    engine->onTriggerUp = [this] { calls_.emplace_back("up"); };
    engine->onDoubleTap = [this] { calls_.emplace_back("lock"); };
    engine->onCancel = [this] { calls_.emplace_back("cancel"); };
    engine->onError = [this](const MurmlyError& e) { calls_.push_back("error " + e.logDescription()); };
    engine->onSecureInputChange = [this](bool active, const std::optional<std::string>&) {
      calls_.push_back(active ? "secure on" : "secure off");
    };
    engine->onAccessibilityChange = [this](bool trusted) { calls_.push_back(trusted ? "trusted" : "untrusted"); };
    return engine;
  }
  // The tap goes first because its results are posted to main; in the other order they would wait
  // for the next call.
  void settle() {
    tap_.runUntilIdle();
    main_.runUntilIdle();
  }
  // The stored flags and the event are set to the same value, so a reading of the keyboard's
  // current state agrees with what the event said. No clock moves here, so a pending deadline
  // needs an advanceBy.
  void fn(bool down) {
    keyboard_.flagsDown = down ? kFnFlag : 0;
    keyboard_.flagsChanged(63, keyboard_.flagsDown);
    main_.runUntilIdle();
  }
  std::vector<std::string> take() { return std::exchange(calls_, {}); }

  ScopedLogCapture logs_;
  ManualExecutor main_{"main"};
  ManualExecutor tap_{"tap"};
  testing::FakeKeyboard keyboard_;
  ScriptedSecureInput secureInput_;
  std::vector<std::string> calls_;
};

TEST_F(TriggerKeyEngineTest, StartsOnceAndMapsTheSessionCommandsToItsCallbacks) {
  auto engine = make();
  engine->stop();  // before start: nothing
  engine->start();
  engine->start();
  settle();
  EXPECT_EQ(take(), (std::vector<std::string>{"secure off", "trusted"}));
  EXPECT_EQ(keyboard_.tapsCreated(), 1);

  fn(true);
  EXPECT_EQ(take(), std::vector<std::string>{"down"}) << "only onTriggerDown; schedules never reach the engine";
  fn(false);
  engine->onCancel = nullptr;
  tap_.advanceBy(seconds(0.3));  // the double-tap window passes: a cancel
  main_.runUntilIdle();
  EXPECT_TRUE(take().empty()) << "a cancel with onCancel unset calls nothing";
  // This pause separates the next press from the tap above, so it counts as a first tap. The
  // second press then comes 0.1 s after the release, inside the window that the 0.3 s wait
  // outlasted, and locks.
  tap_.advanceBy(seconds(1.0));
  fn(true);
  fn(false);
  tap_.advanceBy(seconds(0.1));
  fn(true);
  EXPECT_EQ(take(), (std::vector<std::string>{"down", "lock"}));
  engine->stop();
  EXPECT_FALSE(keyboard_.hasLiveTap());
}

TEST_F(TriggerKeyEngineTest, LaunchWithoutAccessibilityThenGrantedLater) {
  keyboard_.trusted = false;
  // The secure-input monitor reads a source of its own that stays off, so only the engine's
  // reading at the grant can tell the tap that secure input is on.
  ScriptedSecureInput monitorsSource;
  auto engine = make(TriggerKeyConfiguration{TriggerBinding::modifierKey(63), {}, true},
                     std::make_unique<SecureInputMonitor>(main_, monitorsSource));
  engine->start();
  // These reports arrive during start() itself, before either executor is drained.
  EXPECT_EQ(take(), (std::vector<std::string>{"secure off", "error accessibilityNotGranted", "untrusted"}));
  settle();
  EXPECT_EQ(take(), std::vector<std::string>{"error accessibilityRevoked"}) << "after the tap thread's teardown";

  // Secure input came on in the meantime; the grant refreshes the recogniser from the source.
  secureInput_.active = true;
  keyboard_.trusted = true;
  // The grant is noticed on the main clock one second after the start: the first half second
  // reports nothing, the second completes it.
  main_.advanceBy(seconds(0.5));
  EXPECT_TRUE(take().empty());
  main_.advanceBy(seconds(0.5));
  settle();
  EXPECT_EQ(take(), std::vector<std::string>{"trusted"});
  ASSERT_TRUE(keyboard_.hasLiveTap());
  fn(true);
  // Return locking is switched on in this configuration, so the pass comes from secure input. The
  // key then counts as an interruption of the press, which ends in a cancel.
  EXPECT_EQ(keyboard_.keyDown(36), TapAnswer::pass) << "Return does not lock under secure input";
  main_.runUntilIdle();
  EXPECT_EQ(take(), (std::vector<std::string>{"down", "cancel"}));
  engine->stop();
}

TEST_F(TriggerKeyEngineTest, UpdateReplacesTheTapOnlyForAnotherConfiguration) {
  auto engine = make();
  TriggerKeyConfiguration rightOption{TriggerBinding::modifierKey(61), {}, false};
  engine->update(rightOption);  // before start: replaced, not started
  EXPECT_FALSE(engine->tapController()->isRunning());
  engine->start();
  settle();
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Trigger key tap thread started (binding: Right Option)"));
  const auto first = engine->tapController();
  engine->update(rightOption);
  EXPECT_EQ(engine->tapController(), first) << "an equal configuration keeps the running tap";

  TriggerKeyConfiguration slower = rightOption;
  // The binding stays the same, so this shows that a difference in timing alone is enough to
  // replace the tap.
  slower.timing.holdMinimum = 0.4;
  take();
  engine->update(slower);
  settle();
  EXPECT_NE(engine->tapController(), first);
  EXPECT_FALSE(first->isRunning());
  EXPECT_TRUE(engine->tapController()->isRunning());
  // One tap from start() and one from the slower configuration; neither the update before the
  // start nor the equal one made any.
  EXPECT_EQ(keyboard_.tapsCreated(), 2);
  EXPECT_EQ(take(), (std::vector<std::string>{"secure off", "trusted"})) << "both monitors report afresh";
  engine->stop();
}

TEST_F(TriggerKeyEngineTest, AConfigurationChangeWhileRecordingCancelsTheDictationAndCarriesTheProcessingFlag) {
  auto engine = make();
  engine->start();
  settle();
  take();
  fn(true);
  EXPECT_EQ(take(), std::vector<std::string>{"down"});

  TriggerKeyConfiguration other;
  other.enterLockEnabled = true;
  engine->update(other);
  settle();
  EXPECT_EQ(take(), (std::vector<std::string>{"cancel", "secure off", "trusted"}))
      << "the old tap's own cancel is dropped; the engine cancels once";

  // A dictation being processed when the configuration changes: Escape still cancels it.
  fn(false);
  // The flag is set on the tap about to be replaced, so the new tap can swallow Escape further
  // down only if the engine hands the flag on.
  engine->tapController()->setPostSessionWorkInFlight(true);
  settle();
  TriggerKeyConfiguration third;
  third.timing.sessionCooldown = 0.5;
  engine->update(third);
  settle();
  take();
  EXPECT_EQ(keyboard_.keyDown(53), TapAnswer::swallow);
  main_.runUntilIdle();
  EXPECT_EQ(take(), std::vector<std::string>{"cancel"});
  engine->stop();
}

TEST(NoopTriggerKeyMonitorTest, DoesNothing) {
  NoopTriggerKeyMonitor monitor;
  bool called = false;
  monitor.onTriggerDown = [&] { called = true; };
  monitor.start();
  monitor.stop();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace murmly
