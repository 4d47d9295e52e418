#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "insertion/PasteboardItemSnapshot.h"

namespace murmly {

// Reads the general pasteboard. Production: SystemPasteboard. Called from the shared workers and
// from the insertion scheduler's queue; implementations take no lock of their own.
class PasteboardReading {
 public:
  virtual ~PasteboardReading() = default;

  // Every item with all its readable types (a type whose data cannot be read is left out), then
  // the change count.
  virtual PasteboardSnapshot snapshot() = 0;
  virtual std::int64_t changeCount() = 0;
  // The text stored under `type` on the first item, or none.
  virtual std::optional<std::string> string(const PasteboardType& type) = 0;
};

}  // namespace murmly
