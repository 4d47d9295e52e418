/*
 * Reads and writes the insertion switches straight through the defaults store, caching nothing.
 * The constructor registers the fallback values before any accessor can run.
 */
#include "insertion/InsertionSettings.h"

namespace murmly {

InsertionSettings::InsertionSettings(UserDefaults& defaults) : defaults_(defaults) {
  defaults_.registerDefaults({
      {kRestoreClipboardEnabledKey, true},
      {kPreciseInsertionEnabledKey, false},
      {kAXAllowlistKey, DefaultsValue::Array{}},
  });
}

bool InsertionSettings::restoreClipboardEnabled() const { return defaults_.boolForKey(kRestoreClipboardEnabledKey); }

void InsertionSettings::setRestoreClipboardEnabled(bool enabled) { defaults_.set(kRestoreClipboardEnabledKey, enabled); }

bool InsertionSettings::preciseInsertionEnabled() const { return defaults_.boolForKey(kPreciseInsertionEnabledKey); }

void InsertionSettings::setPreciseInsertionEnabled(bool enabled) { defaults_.set(kPreciseInsertionEnabledKey, enabled); }

// Returns a copy, so later changes to the store do not affect it. Duplicates collapse and order is
// lost: a stored a, b, a yields the set a, b.
std::set<std::string> InsertionSettings::axAllowlist() const {
  auto list = defaults_.stringArrayForKey(kAXAllowlistKey);
  if (!list) return {};
  return {list->begin(), list->end()};
}

}  // namespace murmly
