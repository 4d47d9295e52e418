#pragma once

#include <optional>
#include <string>

namespace murmly {

// The system's secure keyboard input: while an application (a password prompt, a terminal's
// secure keyboard entry) holds it, no synthetic keystroke or paste may be sent. Production:
// SystemSecureInputChecker. Stateless; any thread.
class SecureInputChecking {
 public:
  virtual ~SecureInputChecking() = default;

  // True while any application holds secure keyboard input.
  virtual bool isSecureEventInputEnabled() = 0;
  // The display name of the application holding it, or none when nobody holds it or the holder
  // cannot be resolved (no process identifier, the process has ended, it has no name).
  virtual std::optional<std::string> secureInputHolderName() = 0;
};

}  // namespace murmly
