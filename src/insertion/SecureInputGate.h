#pragma once

#include <optional>
#include <string>

#include "insertion/SecureInputChecking.h"

namespace murmly {

// Whether another application holds secure keyboard input, and which. Stateless over its checker;
// any thread. The insertion coordinator and the secure-input monitor each have one.
class SecureInputGate {
 public:
  // The checker must outlive the gate.
  explicit SecureInputGate(SecureInputChecking& checker) : checker_(checker) {}

  bool isActive() const { return checker_.isSecureEventInputEnabled(); }
  // The holder's display name, or none when unresolved.
  std::optional<std::string> holderName() const { return checker_.secureInputHolderName(); }

 private:
  SecureInputChecking& checker_;
};

}  // namespace murmly
