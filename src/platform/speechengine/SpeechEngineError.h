#pragma once

#include <optional>
#include <string>

#include "support/Error.h"

namespace murmly {

// A transcription the engine cannot carry out: a manager used before it was initialised or
// after release, a decoder state that does not fit the model, a sample rate other than 16 kHz.
class SpeechEngineError final : public Error {
 public:
  explicit SpeechEngineError(std::string description) : description_(std::move(description)) {}
  std::optional<std::string> errorDescription() const override { return description_; }
  std::string domain() const override { return "Murmly.SpeechEngine.SpeechEngineError"; }
  long code() const override { return 2; }

 private:
  std::string description_;
};

}  // namespace murmly
