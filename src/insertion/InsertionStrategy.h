#pragma once

#include <optional>
#include <string>

#include "insertion/FrontmostApplication.h"
#include "insertion/InsertionOutcome.h"
#include "support/Task.h"

namespace murmly {

// One way of bringing text into the focused application: ClipboardPasteStrategy,
// AccessibilityInsertionStrategy, UnicodeKeystrokeStrategy. Runs on the shared workers within
// the insertion coordinator's call; never throws.
class InsertionStrategy {
 public:
  virtual ~InsertionStrategy() = default;

  // `application` is the frontmost application, absent when none is frontmost.
  virtual Task<InsertionOutcome> insert(std::string text, std::optional<FrontmostApplication> application) = 0;
};

// The reason with which every strategy declines an empty text: there is nothing to insert.
inline constexpr const char* kEmptyTextReason = "emptyText";

}  // namespace murmly
