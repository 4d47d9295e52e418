#pragma once

#include <string>

namespace murmly {

// Posts a user notification, only when the user has already allowed the program's
// notifications; it never asks for permission and never waits for delivery. Production:
// SystemDegradedPathNotifier.
class DegradedPathNotifying {
 public:
  virtual ~DegradedPathNotifying() = default;

  virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace murmly
