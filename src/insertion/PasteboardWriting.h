#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "insertion/PasteboardItemSnapshot.h"

namespace murmly {

// Replaces the contents of the general pasteboard. Production: SystemPasteboard.
// Both operations answer the change count after the write, or none when the pasteboard could
// not be written (no clipboard to own, say): callers must not report such a write as done.
class PasteboardWriting {
 public:
  virtual ~PasteboardWriting() = default;

  // Clears the pasteboard, then writes the items one by one in their order; an empty list leaves
  // it empty.
  virtual std::optional<std::int64_t> restore(const std::vector<PasteboardItemSnapshot>& items) = 0;
  // Clears the pasteboard and writes one item holding `text` as plain text and each extra text
  // under its own type.
  virtual std::optional<std::int64_t> write(const std::string& text,
                                            const std::map<PasteboardType, std::string>& extraTypes) = 0;
};

}  // namespace murmly
