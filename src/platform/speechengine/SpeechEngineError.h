#pragma once

#include <optional>
#include <string>

#include "support/Error.h"

namespace murmly {

// A transcription the engine cannot carry out: a manager used before it was initialised or
// after release, a decoder state that does not fit the model, a sample rate other than 16 kHz.
class SpeechEngineError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.SpeechEngine.SpeechEngineError"; }
  long code() const override { return 2; }
};

}  // namespace murmly
