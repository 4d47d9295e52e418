/*
 * Checks how insertion settings and per-application overrides are read from the stored defaults. A
 * missing value gives the registered default, and a value of the wrong shape counts as empty or as
 * no override. The settings tests write the store after the settings object is built, so they also
 * show that values are looked up at the time of the call.
 */
#include "insertion/InsertionSettings.h"

#include <gtest/gtest.h>

#include <memory>

#include "insertion/PerAppOverrideStore.h"
#include "support/InMemoryDefaultsStorage.h"

namespace murmly {
namespace {

// Each call gives a store of its own, so no test or table case sees what another one wrote.
UserDefaults makeDefaults() { return UserDefaults(std::make_unique<InMemoryDefaultsStorage>()); }

TEST(InsertionSettingsTest, NothingStoredReadsTheRegisteredDefaults) {
  UserDefaults defaults = makeDefaults();
  InsertionSettings settings(defaults);
  EXPECT_TRUE(settings.restoreClipboardEnabled());
  EXPECT_FALSE(settings.preciseInsertionEnabled());
  EXPECT_TRUE(settings.axAllowlist().empty());
  // Registered, not stored: nothing is written to the user's file.
  EXPECT_FALSE(defaults.hasStoredValue(InsertionSettings::kRestoreClipboardEnabledKey));
}

TEST(InsertionSettingsTest, AllowListThatIsNotAnArrayOfStringsReadsEmpty) {
  // One element of the wrong type voids the whole list: in the second case the valid
  // "com.example.editor" is dropped together with the number 3.
  const std::vector<std::pair<const char*, DefaultsValue>> cases = {
      {"a single string", DefaultsValue("com.example.editor")},
      {"an array with a number", DefaultsValue(DefaultsValue::Array{DefaultsValue("com.example.editor"), DefaultsValue(3)})},
      {"a dictionary", DefaultsValue(DefaultsValue::Dictionary{{"com.example.editor", DefaultsValue(true)}})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    UserDefaults defaults = makeDefaults();
    InsertionSettings settings(defaults);
    defaults.set(InsertionSettings::kAXAllowlistKey, value);
    EXPECT_TRUE(settings.axAllowlist().empty());
  }
  // The counterpart to the table: a well-formed array is read in full. It comes back as a set, so
  // stored order does not matter.
  UserDefaults defaults = makeDefaults();
  InsertionSettings settings(defaults);
  defaults.set(InsertionSettings::kAXAllowlistKey,
               DefaultsValue::Array{DefaultsValue("com.example.editor"), DefaultsValue("org.example.Notes")});
  EXPECT_EQ(settings.axAllowlist(), (std::set<std::string>{"com.example.editor", "org.example.Notes"}));
}

TEST(InsertionSettingsTest, InstancesOverOneStoreAgreeAtOnce) {
  UserDefaults defaults = makeDefaults();
  InsertionSettings first(defaults);
  InsertionSettings second(defaults);
  // Written through one instance and read through the other, which works only if neither keeps a
  // copy of the values.
  first.setRestoreClipboardEnabled(false);
  first.setPreciseInsertionEnabled(true);
  EXPECT_FALSE(second.restoreClipboardEnabled());
  EXPECT_TRUE(second.preciseInsertionEnabled());
  // A third construction registers again without undoing what was stored.
  InsertionSettings third(defaults);
  EXPECT_FALSE(third.restoreClipboardEnabled());
}

// A stored name must match a strategy exactly, letter case included: "unicodeKeystroke" is read,
// "UnicodeKeystroke" is not. As with the allow list, one value of the wrong type voids the whole
// dictionary, even when the entry asked for is well formed.
TEST(PerAppOverrideStoreTest, ReadsOnlyExactStrategyNamesFromADictionaryOfTexts) {
  struct Case {
    const char* name;
    DefaultsValue stored;
    // Empty means that the application has no override.
    std::optional<InsertionStrategyKind> expected;
  };
  using D = DefaultsValue::Dictionary;
  const std::vector<Case> cases = {
      {"no key", DefaultsValue(), std::nullopt},
      {"not a dictionary", DefaultsValue("unicodeKeystroke"), std::nullopt},
      {"paste", DefaultsValue(D{{"com.example.term", DefaultsValue("clipboardPaste")}}), InsertionStrategyKind::clipboardPaste},
      {"accessibility", DefaultsValue(D{{"com.example.term", DefaultsValue("accessibility")}}), InsertionStrategyKind::accessibility},
      {"keystrokes", DefaultsValue(D{{"com.example.term", DefaultsValue("unicodeKeystroke")}}), InsertionStrategyKind::unicodeKeystroke},
      {"other application only", DefaultsValue(D{{"com.example.other", DefaultsValue("accessibility")}}), std::nullopt},
      {"letter case differs", DefaultsValue(D{{"com.example.term", DefaultsValue("UnicodeKeystroke")}}), std::nullopt},
      {"names no strategy", DefaultsValue(D{{"com.example.term", DefaultsValue("typing")}}), std::nullopt},
      {"one non-text value voids all",
       DefaultsValue(D{{"com.example.term", DefaultsValue("accessibility")}, {"com.example.other", DefaultsValue(1)}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserDefaults defaults = makeDefaults();
    // An absent value stands for the case without a key, so nothing is stored for it.
    if (c.stored.kind() != DefaultsValue::Kind::absent) defaults.set(PerAppOverrideStore::kPerAppOverridesKey, c.stored);
    EXPECT_EQ(PerAppOverrideStore(defaults).override("com.example.term"), c.expected);
  }
}

}  // namespace
}  // namespace murmly
