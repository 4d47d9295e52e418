#pragma once

#include <string>

#include "support/Error.h"

namespace murmly {

// A NeMo checkpoint that cannot be read or converted: a damaged or truncated archive, a pickle
// outside what a PyTorch state dict uses, a model the engine does not run. The text says what
// was wrong and where.
class CheckpointError final : public DescribedError {
 public:
  explicit CheckpointError(std::string description) : DescribedError(std::move(description)) {}
  std::string domain() const override { return "Murmly.SpeechEngine.CheckpointError"; }
  long code() const override { return 4; }
};

}  // namespace murmly
