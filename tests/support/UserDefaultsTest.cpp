/*
 * Exercises a key-value settings store on top of an in-memory storage: typed reads and their
 * conversions, registered fallbacks, saving, observers and use from several threads. The fixture
 * gives the storage to the store but keeps a pointer to it, so a test can write through the store
 * and then look at what reached the storage. A read is answered by the stored value, else by the
 * registered one, else by the zero value or none of the type asked for.
 */
#include "support/UserDefaults.h"

#include "support/InMemoryDefaultsStorage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace murmly {
namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  UserDefaultsTest() {
    auto storage = std::make_unique<InMemoryDefaultsStorage>();
    // Must come before the move, which leaves the local pointer null.
    storage_ = storage.get();
    defaults_ = std::make_unique<UserDefaults>(std::move(storage));
  }
  // Not owned: it is usable only while the store in defaults_ keeps the storage alive.
  InMemoryDefaultsStorage* storage_;
  std::unique_ptr<UserDefaults> defaults_;
};

// One stored value with the answer expected from each typed reader. An empty asString means the
// value has no string form.
struct Conversion {
  const char* name;
  DefaultsValue stored;
  bool asBool;
  std::int64_t asInteger;
  double asDouble;
  std::optional<std::string> asString;
};

TEST_F(UserDefaultsTest, TypedReadersConvertAsTheFoundationStoreDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numbers are true unless zero, so 0.5 is true although its integer is 0, and NaN is true as
  // well. Integers drop the fraction (-2.7 gives -2), and a double beyond the 64-bit range stops
  // at the limit. Data and collections read as false and zero and do not fail.
  const Conversion table[] = {
      {"absent", DefaultsValue(), false, 0, 0.0, std::nullopt},
      {"Bool true", true, true, 1, 1.0, "1"},
      {"Bool false", false, false, 0, 0.0, "0"},
      {"integer", 42, true, 42, 42.0, "42"},
      {"zero", 0, false, 0, 0.0, "0"},
      {"negative", -3, true, -3, -3.0, "-3"},
      {"double truncates toward zero", -2.7, true, -2, -2.7, "-2.7"},
      {"double fraction below one", 0.5, true, 0, 0.5, "0.5"},
      {"huge double clamps", 1e300, true, std::numeric_limits<std::int64_t>::max(), 1e300, "1e+300"},
      {"NaN", nan, true, 0, nan, "nan"},
      {"string YES", "YES", true, 0, 0.0, "YES"},
      {"string true any case", "True", true, 0, 0.0, "True"},
      {"string 1", "1", true, 1, 1.0, "1"},
      {"string 0", "0", false, 0, 0.0, "0"},
      {"numeric string", " 17 ", true, 17, 17.0, " 17 "},
      {"decimal string", "2.5", false, 2, 2.5, "2.5"},
      {"other string", "maybe", false, 0, 0.0, "maybe"},
      {"data", DefaultsValue::Data{1}, false, 0, 0.0, std::nullopt},
      {"array", DefaultsValue::Array{1}, false, 0, 0.0, std::nullopt},
      {"dictionary", DefaultsValue::Dictionary{{"a", 1}}, false, 0, 0.0, std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // All rows reuse one key, so a value surviving from the row before would show up as a wrong
    // answer.
    defaults_->set("key", c.stored);
    // NaN is not equal to itself, so this comparison would fail even for a value stored correctly.
    if (!std::isnan(c.asDouble)) {
      EXPECT_EQ(defaults_->object("key"), c.stored);
    }
    // Strings follow their own rule here: "YES", "True", "1" and " 17 " are true, but "2.5" is
    // false even though it reads as the integer 2.
    EXPECT_EQ(defaults_->boolForKey("key"), c.asBool);
    EXPECT_EQ(defaults_->integerForKey("key"), c.asInteger);
    if (std::isnan(c.asDouble)) {
      EXPECT_TRUE(std::isnan(defaults_->doubleForKey("key")));
    } else {
      EXPECT_DOUBLE_EQ(defaults_->doubleForKey("key"), c.asDouble);
    }
    EXPECT_EQ(defaults_->stringForKey("key"), c.asString);
  }
}

TEST_F(UserDefaultsTest, CollectionReadersAnswerOnlyTheirKind) {
  defaults_->set("data", DefaultsValue::Data{0, 255});
  defaults_->set("list", DefaultsValue::Array{"Safari", "Notes"});
  defaults_->set("mixed", DefaultsValue::Array{"Safari", 1});
  defaults_->set("map", DefaultsValue::Dictionary{{"com.apple.Terminal", "keystrokes"}});

  EXPECT_EQ(defaults_->dataForKey("data"), (DefaultsValue::Data{0, 255}));
  EXPECT_EQ(defaults_->dataForKey("list"), std::nullopt);
  EXPECT_EQ(defaults_->arrayForKey("list")->size(), 2u);
  EXPECT_EQ(defaults_->arrayForKey("map"), std::nullopt);
  EXPECT_EQ(defaults_->stringArrayForKey("list"), (std::vector<std::string>{"Safari", "Notes"}));
  // One element that is not a string makes the whole answer none. The 1 is not turned into "1",
  // although stringForKey does convert a stored number.
  EXPECT_EQ(defaults_->stringArrayForKey("mixed"), std::nullopt);
  EXPECT_EQ(defaults_->stringArrayForKey("absent"), std::nullopt);
  EXPECT_EQ(defaults_->dictionaryForKey("map")->at("com.apple.Terminal"), DefaultsValue("keystrokes"));
  EXPECT_EQ(defaults_->dictionaryForKey("data"), std::nullopt);
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAnswerUntilAValueIsStored) {
  defaults_->registerDefaults({{"insertion.restoreClipboardEnabled", true}, {"insertion.axAllowlist", DefaultsValue::Array{}}});
  // A second registration adds to the first: the reads below find keys from both calls.
  defaults_->registerDefaults({{"insertion.preciseInsertionEnabled", false}});
  EXPECT_TRUE(defaults_->boolForKey("insertion.restoreClipboardEnabled"));
  EXPECT_FALSE(defaults_->hasStoredValue("insertion.restoreClipboardEnabled"));
  EXPECT_EQ(defaults_->object("insertion.preciseInsertionEnabled"), DefaultsValue(false));

  // A stored false has to beat the registered true, so the lookup must go by whether a value is
  // present, not by what it is.
  defaults_->set("insertion.restoreClipboardEnabled", false);
  EXPECT_FALSE(defaults_->boolForKey("insertion.restoreClipboardEnabled"));
  EXPECT_TRUE(defaults_->hasStoredValue("insertion.restoreClipboardEnabled"));

  // Removal takes away only the stored value, and the registered true shows through again.
  defaults_->removeObject("insertion.restoreClipboardEnabled");
  EXPECT_TRUE(defaults_->boolForKey("insertion.restoreClipboardEnabled"));
  EXPECT_FALSE(defaults_->hasStoredValue("insertion.restoreClipboardEnabled"));
  EXPECT_TRUE(storage_->values().empty()) << "registered defaults are never saved";
}

TEST_F(UserDefaultsTest, ChangesAreSavedAndAnAbsentValueRemoves) {
  defaults_->set("triggerKey.keyCode", 63);
  EXPECT_EQ(storage_->values().at("triggerKey.keyCode"), DefaultsValue(63));
  defaults_->set("triggerKey.keyCode", DefaultsValue());
  EXPECT_FALSE(storage_->values().contains("triggerKey.keyCode"));
  // Taken after the writes above, so the comparison covers the removal alone.
  const int saves = storage_->saveCount();
  defaults_->removeObject("never.stored");
  EXPECT_EQ(storage_->saveCount(), saves) << "removing an absent key changes nothing";
}

TEST(UserDefaults, StartsFromWhatTheStorageHolds) {
  // The storage is filled before the store exists, so this value can come only from loading it.
  UserDefaults defaults(std::make_unique<InMemoryDefaultsStorage>(DefaultsValue::Dictionary{{"speechModel.activeID", "parakeet-v3-int8"}}));
  EXPECT_EQ(defaults.stringForKey("speechModel.activeID"), "parakeet-v3-int8");
}

TEST_F(UserDefaultsTest, ObserversRunAfterTheChangeAndMayUseTheStore) {
  std::vector<std::string> seen;
  Subscription subscription = defaults_->observe([&](const std::string& key) {
    // Reading (and writing) from inside the callback must not deadlock: no lock is held.
    seen.push_back(key + "=" + defaults_->stringForKey(key).value_or("<none>"));
    // The nested set calls this same observer again for "b", which is why "b=2" lands before the
    // removal's entry. The size check limits the write to the first call, so removing "a" later
    // does not set "b" once more.
    if (key == "a" && seen.size() == 1) defaults_->set("b", 2);
  });
  defaults_->set("a", 1);
  defaults_->removeObject("a");
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", "a=<none>"}));

  subscription.cancel();
  defaults_->set("c", 3);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(UserDefaults, ASubscriptionMayOutliveTheStore) {
  Subscription subscription;
  {
    UserDefaults defaults(std::make_unique<InMemoryDefaultsStorage>());
    subscription = defaults.observe([](const std::string&) {});
  }
  // The store is already destroyed at this point, so cancelling must work without it.
  subscription.cancel();
  EXPECT_FALSE(subscription.isActive());
}

TEST_F(UserDefaultsTest, ConcurrentWritersAndReadersEndWithEveryKeySaved) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes its own key and reads its neighbour's (thread 3 reads key0), so one key
    // is read and written at the same time. The value read depends on timing and is not checked.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        defaults_->set("key" + std::to_string(t), i);
        (void)defaults_->integerForKey("key" + std::to_string((t + 1) % 4));
      }
    });
  }
  // The checks below read the storage directly and not through the store, so all writers must have
  // finished.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    // With one writer per key the last write wins, and i ends at 49.
    EXPECT_EQ(storage_->values().at("key" + std::to_string(t)), DefaultsValue(49));
  }
}

}  // namespace
}  // namespace murmly
