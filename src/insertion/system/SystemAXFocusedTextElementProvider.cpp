/*
 * Finds the focused object and wraps it for insertion, answering null when the bus is unavailable
 * or no object is found, so a wrapper is never made around nothing.
 */
#include "insertion/system/SystemAXFocusedTextElementProvider.h"

#include "insertion/system/SystemAXFocusedTextElement.h"
#include "platform/accessibility/AtspiTextElement.h"

namespace murmly {

std::shared_ptr<AXFocusedTextElement> SystemAXFocusedTextElementProvider::focusedElement() {
  if (!AtspiDesktop::isAvailable()) return nullptr;
  auto element = AtspiDesktop::focusedElement(AtspiDesktop::kCallTimeout);
  if (!element) return nullptr;
  return std::make_shared<SystemAXFocusedTextElement>(std::move(element));
}

}  // namespace murmly
