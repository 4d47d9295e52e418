#pragma once

#include "insertion/SecureInputChecking.h"
#include "platform/keyboard/SecureInputSource.h"

namespace murmly {

// Secure keyboard input as the keyboard layer reports it: the same SecureInputSource the
// trigger-key monitor reads (on X11 NoSecureInput: the desktop has no such state to read), so
// insertion and the HUD never disagree. The source must outlive the checker. Any thread.
class SystemSecureInputChecker final : public SecureInputChecking {
 public:
  explicit SystemSecureInputChecker(const SecureInputSource& source) : source_(source) {}

  bool isSecureEventInputEnabled() override { return source_.isActive(); }
  std::optional<std::string> secureInputHolderName() override { return source_.holderName(); }

 private:
  const SecureInputSource& source_;
};

}  // namespace murmly
