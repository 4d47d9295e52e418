#pragma once

#include <string>

namespace murmly {

// Whether the speech engine can transcribe: not yet known, loading the model, ready, or failed
// with a message.
class ASRReadiness {
 public:
  enum class Kind { failed, unknown, preparing, ready };

  static ASRReadiness failed(std::string message) { return ASRReadiness(Kind::failed, std::move(message)); }
  static ASRReadiness unknown() { return ASRReadiness(Kind::unknown, {}); }
  static ASRReadiness preparing() { return ASRReadiness(Kind::preparing, {}); }
  static ASRReadiness ready() { return ASRReadiness(Kind::ready, {}); }

  ASRReadiness() = default;

  Kind kind() const { return kind_; }
  // The message of failed; empty otherwise.
  const std::string& message() const { return message_; }

  bool operator==(const ASRReadiness&) const = default;

 private:
  ASRReadiness(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::unknown;
  std::string message_;
};

}  // namespace murmly
