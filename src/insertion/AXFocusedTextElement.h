#pragma once

#include <cstdint>
#include <string>

#include "insertion/AXElementDescription.h"
#include "insertion/AXTextObservation.h"

namespace murmly {

// The Accessibility error code of a refused call; 0 is success.
using AXErrorCode = std::int32_t;

// One focused Accessibility element. Production: SystemAXFocusedTextElement. Every call blocks
// the calling thread for at most the 0.5 s messaging time-out; run them off the main thread.
class AXFocusedTextElement {
 public:
  virtual ~AXFocusedTextElement() = default;

  virtual AXElementDescription describe() = 0;
  virtual AXTextObservation observe() = 0;
  // Replaces the selected text (an empty selection is the caret) with `text`.
  virtual AXErrorCode setSelectedText(const std::string& text) = 0;
};

}  // namespace murmly
