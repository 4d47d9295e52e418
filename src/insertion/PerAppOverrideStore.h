#pragma once

#include <optional>
#include <string>

#include "support/UserDefaults.h"

namespace murmly {

// The strategy a per-application override forces; stored as the case name.
enum class InsertionStrategyKind { clipboardPaste, accessibility, unicodeKeystroke };

std::string toString(InsertionStrategyKind kind);
// The kind whose name is exactly `text` (case-sensitive), or none.
std::optional<InsertionStrategyKind> insertionStrategyKind(const std::string& text);

// Per-application overrides under "insertion.perAppOverrides": a dictionary from bundle identifier
// to a strategy name. The program only reads the key (users write it with a defaults tool). Read
// afresh on every lookup; thread-safe.
class PerAppOverrideStore {
 public:
  static constexpr const char* kPerAppOverridesKey = "insertion.perAppOverrides";

  explicit PerAppOverrideStore(UserDefaults& defaults) : defaults_(defaults) {}

  // None when there is no override for the application. A dictionary holding any value that is
  // not a text counts as empty; a text that names no strategy gives none.
  std::optional<InsertionStrategyKind> override(const std::string& bundleIdentifier) const;

 private:
  UserDefaults& defaults_;
};

}  // namespace murmly
