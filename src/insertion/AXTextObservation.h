#pragma once

#include <cstdint>
#include <optional>

namespace murmly {

// A range of a text element's contents in UTF-16 units.
struct AXTextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;

  friend bool operator==(const AXTextRange&, const AXTextRange&) = default;
};

// What a text element reports about its contents at one moment: the number of characters (in
// UTF-16 units) and the selection (length 0: the caret). Either is absent when unreadable.
struct AXTextObservation {
  std::optional<std::int64_t> characterCount;
  std::optional<AXTextRange> selection;

  friend bool operator==(const AXTextObservation&, const AXTextObservation&) = default;
};

}  // namespace murmly
