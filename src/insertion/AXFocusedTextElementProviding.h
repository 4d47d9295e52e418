#pragma once

#include <memory>

#include "insertion/AXFocusedTextElement.h"

namespace murmly {

// The system's focused Accessibility element, looked up afresh on every call (nothing cached).
// Production: SystemAXFocusedTextElementProvider. Blocks for at most the 0.5 s messaging time-out.
class AXFocusedTextElementProviding {
 public:
  virtual ~AXFocusedTextElementProviding() = default;

  // None when nothing is focused, the focus is no Accessibility element, or the application does
  // not answer in time.
  virtual std::shared_ptr<AXFocusedTextElement> focusedElement() = 0;
};

}  // namespace murmly
