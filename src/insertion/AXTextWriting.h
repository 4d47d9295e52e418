#pragma once

#include <string>

#include "insertion/AXWriteResult.h"

namespace murmly {

// Writes text into the focused element and verifies it. Synchronous: blocks its thread for the
// Accessibility calls, so callers run it off the main thread. Never throws.
class AXTextWriting {
 public:
  virtual ~AXTextWriting() = default;

  virtual AXWriteResult write(const std::string& text) = 0;
};

}  // namespace murmly
