#pragma once

#include <optional>
#include <string>

namespace murmly {

// Whether another application holds secure keyboard input, and which one. Any thread.
class SecureInputSource {
 public:
  virtual ~SecureInputSource() = default;
  virtual bool isActive() const = 0;
  // The holder's display name, or none when it cannot be told.
  virtual std::optional<std::string> holderName() const = 0;
};

// The desktop here has no secure-input state an application could read: X11 lets any client
// grab the keyboard, but finding out whether one has would mean grabbing it ourselves. Answers
// off, with no holder.
class NoSecureInput final : public SecureInputSource {
 public:
  bool isActive() const override { return false; }
  std::optional<std::string> holderName() const override { return std::nullopt; }
};

}  // namespace murmly
