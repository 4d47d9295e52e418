#pragma once

#include <optional>

#include "insertion/FrontmostApplication.h"

namespace murmly {

// The application that has the keyboard focus. Production: SystemFrontmostApplicationProvider.
class FrontmostApplicationProviding {
 public:
  virtual ~FrontmostApplicationProviding() = default;

  // None when no application is frontmost.
  virtual std::optional<FrontmostApplication> frontmostApplication() = 0;
};

}  // namespace murmly
