#pragma once

#include <set>
#include <string>

#include "support/UserDefaults.h"

namespace murmly {

// The insertion switches in the user defaults. Every accessor reads the store afresh, so a change
// made in the settings window applies to the next insertion, and several instances over one
// store always agree. Thread-safe (the store is).
class InsertionSettings {
 public:
  static constexpr const char* kRestoreClipboardEnabledKey = "insertion.restoreClipboardEnabled";
  static constexpr const char* kPreciseInsertionEnabledKey = "insertion.preciseInsertionEnabled";
  static constexpr const char* kAXAllowlistKey = "insertion.axAllowlist";

  // Registers the three defaults (restore on, precise insertion off, empty allow-list) in one
  // call; registering again is harmless.
  explicit InsertionSettings(UserDefaults& defaults);

  // Put the user's clipboard back after a paste.
  bool restoreClipboardEnabled() const;
  void setRestoreClipboardEnabled(bool enabled);
  // Write into the focused element through Accessibility in allow-listed applications.
  bool preciseInsertionEnabled() const;
  void setPreciseInsertionEnabled(bool enabled);
  // Bundle identifiers for precise insertion; anything but an array of strings reads as empty.
  std::set<std::string> axAllowlist() const;

 private:
  UserDefaults& defaults_;
};

}  // namespace murmly
