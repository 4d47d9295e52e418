/*
 * Checks how a trigger-key configuration is read from and written to UserDefaults over in-memory
 * storage. The tests write raw values under the "triggerKey." names, so wrong types and ranges
 * reach load() just as they would from a damaged store. A binding that cannot be used becomes the
 * modifier key 63, Fn, while the Enter lock is read independently of it. Timing takes part in
 * equality but is not stored.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/UserDefaults.h"
#include "trigger/TriggerKeyConfiguration.h"

namespace murmly {
namespace {

class TriggerKeyConfigurationTest : public ::testing::Test {
 protected:
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
};

// What is not passed in keeps its default, so comparing a loaded configuration with this one also
// checks that load() leaves the timing alone.
TriggerKeyConfiguration withBinding(TriggerBinding binding, bool enterLock = false) {
  TriggerKeyConfiguration configuration;
  configuration.binding = binding;
  configuration.enterLockEnabled = enterLock;
  return configuration;
}

struct LoadCase {
  const char* name;
  // A function and not a list of values, because the cases mix strings, numbers and booleans and
  // leave some keys unset.
  std::function<void(UserDefaults&)> store;
  TriggerKeyConfiguration expected;
};

TEST_F(TriggerKeyConfigurationTest, LoadReadsWhatIsUsableAndFallsBackToFnOtherwise) {
  const auto fn = TriggerBinding::modifierKey(63);
  const LoadCase cases[] = {
      {"empty store", [](UserDefaults&) {}, TriggerKeyConfiguration::defaultConfiguration()},
      {"enter lock alone", [](UserDefaults& d) { d.set("triggerKey.enterLockEnabled", true); }, withBinding(fn, true)},
      {"right option",
       [](UserDefaults& d) {
         d.set("triggerKey.kind", "modifier");
         d.set("triggerKey.keyCode", 61);
       },
       withBinding(TriggerBinding::modifierKey(61))},
      {"modifier 58 keeps the stored enter lock",
       [](UserDefaults& d) {
         d.set("triggerKey.kind", "modifier");
         // Code 58 is not accepted as a trigger modifier, so the binding falls back to Fn, but the
         // stored Enter lock must survive that.
         d.set("triggerKey.keyCode", 58);
         d.set("triggerKey.enterLockEnabled", true);
       },
       withBinding(fn, true)},
      {"kind in other letter case",
       [](UserDefaults& d) {
         // The kind is matched exactly; "Plain" counts as unknown, just like "chord" below.
         d.set("triggerKey.kind", "Plain");
         d.set("triggerKey.keyCode", 49);
       },
       withBinding(fn)},
      {"key code without kind", [](UserDefaults& d) { d.set("triggerKey.keyCode", 49); }, withBinding(fn)},
      {"kind without key code", [](UserDefaults& d) { d.set("triggerKey.kind", "plain"); }, withBinding(fn)},
      {"key code 70000",
       [](UserDefaults& d) {
         d.set("triggerKey.kind", "plain");
         // Above 65535, the largest 16-bit key code. Cutting it to 16 bits would silently bind key
         // 4464, so the range has to be checked first.
         d.set("triggerKey.keyCode", 70000);
       },
       withBinding(fn)},
      {"key code -1",
       [](UserDefaults& d) {
         d.set("triggerKey.kind", "plain");
         // Negative codes need the same check, as -1 would wrap to 65535.
         d.set("triggerKey.keyCode", -1);
       },
       withBinding(fn)},
      {"plain without modifiers",
       [](UserDefaults& d) {
         d.set("triggerKey.kind", "plain");
         d.set("triggerKey.keyCode", 49);
       },
       withBinding(TriggerBinding::plainKey(49, 0))},
      {"plain with a string for modifiers",
       [](UserDefaults& d) {
         d.set("triggerKey.kind", "plain");
         d.set("triggerKey.keyCode", 49);
         // Text is not parsed as a number: this gives modifiers 0, whereas the number 0x40000 in
         // the next case is kept. Unusable modifiers do not cost the binding itself.
         d.set("triggerKey.modifiers", "0x40000");
       },
       withBinding(TriggerBinding::plainKey(49, 0))},
      {"plain with control",
       [](UserDefaults& d) {
         d.set("triggerKey.kind", "plain");
         d.set("triggerKey.keyCode", 49);
         d.set("triggerKey.modifiers", 0x40000);
       },
       withBinding(TriggerBinding::plainKey(49, 0x40000))},
      {"other kind",
       [](UserDefaults& d) {
         d.set("triggerKey.kind", "chord");
         d.set("triggerKey.keyCode", 49);
       },
       withBinding(fn)},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an empty store, since keys left by an earlier one would hide what a missing
    // key does.
    UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
    c.store(defaults);
    EXPECT_EQ(TriggerKeyConfiguration::load(defaults), c.expected);
  }
}

TEST_F(TriggerKeyConfigurationTest, APlainKeyThatCannotTriggerIsRefusedWithALogLine) {
  // Modifier keys never report key down or up; Escape cancels; Return and keypad Enter lock.
  for (int code : {54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 53, 36, 76}) {
    SCOPED_TRACE(code);
    // A new capture for each code ties the expected line to this one load.
    ScopedLogCapture logs;
    UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
    defaults.set("triggerKey.kind", "plain");
    defaults.set("triggerKey.keyCode", code);
    EXPECT_EQ(TriggerKeyConfiguration::load(defaults).binding, TriggerBinding::modifierKey(63));
    EXPECT_TRUE(logs.contains(LogLevel::notice, "Stored trigger key " + std::to_string(code) +
                                                    " cannot serve as a plain key; using Fn"));
  }
}

TEST_F(TriggerKeyConfigurationTest, SaveThenLoadRoundTripsTheBindingButNeverTheTiming) {
  // The modifier word is larger than a signed 64-bit integer can hold, so clamping or narrowing it
  // on the way through the store would show.
  TriggerKeyConfiguration plain = withBinding(TriggerBinding::plainKey(49, 0x8000000000100000ULL), true);
  // Differs from the default on purpose: if save() stored the timing, the comparison with
  // TriggerTiming{} below would fail.
  plain.timing.holdMinimum = 0.5;
  plain.save(defaults_);
  EXPECT_EQ(*defaults_.stringForKey("triggerKey.kind"), "plain");
  EXPECT_EQ(defaults_.integerForKey("triggerKey.keyCode"), 49);
  const TriggerKeyConfiguration loaded = TriggerKeyConfiguration::load(defaults_);
  EXPECT_EQ(loaded.binding, plain.binding) << "the full 64-bit word, top bit included";
  EXPECT_TRUE(loaded.enterLockEnabled);
  EXPECT_EQ(loaded.timing, TriggerTiming{});

  // Saved over the plain key from above. The old modifiers entry has to be removed and the Enter
  // lock set back to false, or the new binding would share the store with leftovers.
  withBinding(TriggerBinding::modifierKey(61)).save(defaults_);
  EXPECT_FALSE(defaults_.hasStoredValue("triggerKey.modifiers"));
  EXPECT_FALSE(defaults_.boolForKey("triggerKey.enterLockEnabled"));
  EXPECT_EQ(TriggerKeyConfiguration::load(defaults_), withBinding(TriggerBinding::modifierKey(61)));
}

TEST_F(TriggerKeyConfigurationTest, DisplayNamesAndEquality) {
  EXPECT_EQ(TriggerBinding::modifierKey(54).displayName(), "Right Command");
  EXPECT_EQ(TriggerBinding::modifierKey(61).displayName(), "Right Option");
  EXPECT_EQ(TriggerBinding::modifierKey(63).displayName(), "Fn");
  // As a modifier key, 55 has no name of its own and is shown by number. A plain key is shown by
  // number too, and its modifiers do not appear.
  EXPECT_EQ(TriggerBinding::modifierKey(55).displayName(), "Key 55");
  EXPECT_EQ(TriggerBinding::plainKey(49, 0x100000).displayName(), "Key 49");

  EXPECT_NE(TriggerBinding::plainKey(49, 0), TriggerBinding::plainKey(49, 0x100000));
  // The same code under another kind is a different binding, so the kind must be part of the
  // comparison.
  EXPECT_NE(TriggerBinding::plainKey(63, 0), TriggerBinding::modifierKey(63));
  TriggerKeyConfiguration slower;
  // One changed timing value makes two configurations unequal, which is what lets the whole-object
  // comparisons above cover timing.
  slower.timing.watchdogInterval = 2.0;
  EXPECT_NE(slower, TriggerKeyConfiguration::defaultConfiguration());
}

}  // namespace
}  // namespace murmly
