/*
 * Looks up the strategy stored for an application and converts strategy kinds to and from their
 * stored names.
 */
#include "insertion/PerAppOverrideStore.h"

#include <algorithm>

namespace murmly {

std::string toString(InsertionStrategyKind kind) {
  switch (kind) {
    case InsertionStrategyKind::clipboardPaste: return "clipboardPaste";
    case InsertionStrategyKind::accessibility: return "accessibility";
    case InsertionStrategyKind::unicodeKeystroke: return "unicodeKeystroke";
  }
  return "clipboardPaste";
}

// Compares against toString, so both directions share one spelling. The match is exact:
// "Accessibility" yields none. A new kind must be added to this list too.
std::optional<InsertionStrategyKind> insertionStrategyKind(const std::string& text) {
  for (auto kind : {InsertionStrategyKind::clipboardPaste, InsertionStrategyKind::accessibility,
                    InsertionStrategyKind::unicodeKeystroke}) {
    if (text == toString(kind)) return kind;
  }
  return std::nullopt;
}

std::optional<InsertionStrategyKind> PerAppOverrideStore::override(const std::string& bundleIdentifier) const {
  const auto overrides = defaults_.dictionaryForKey(kPerAppOverridesKey);
  if (!overrides) return std::nullopt;
  // One entry that is not text voids the whole dictionary: with a = "accessibility" and b = 1,
  // even a gets none. This check also makes the dereference below valid.
  const bool allTexts = std::all_of(overrides->begin(), overrides->end(),
                                    [](const auto& entry) { return entry.second.stringValue() != nullptr; });
  if (!allTexts) return std::nullopt;
  const auto found = overrides->find(bundleIdentifier);
  if (found == overrides->end()) return std::nullopt;
  return insertionStrategyKind(*found->second.stringValue());
}

}  // namespace murmly
