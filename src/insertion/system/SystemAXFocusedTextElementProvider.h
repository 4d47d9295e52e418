#pragma once

#include <memory>

#include "insertion/AXFocusedTextElementProviding.h"

namespace murmly {

// The focused element through AT-SPI 2: the object with the FOCUSED state inside the active
// window of an application registered on the session's accessibility bus, looked up afresh on
// every call within the 0.5 s messaging time-out. None without an accessibility bus, without a
// focused object, or when nothing answers in time. Any thread (the calls block it).
class SystemAXFocusedTextElementProvider final : public AXFocusedTextElementProviding {
 public:
  std::shared_ptr<AXFocusedTextElement> focusedElement() override;
};

}  // namespace murmly
