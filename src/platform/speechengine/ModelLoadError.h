#pragma once

#include <optional>
#include <string>

#include "support/Error.h"

namespace murmly {

// A model set that cannot be loaded or used: a missing or damaged file, a tensor of the wrong
// shape or type, a config that does not fit. The description names the artifact and what is
// wrong with it, e.g. "Encoder.mlmodelc: tensor encoder.layers.0.self_attn.linear_q.weight has
// shape [64,32], expected [64,64]".
class ModelLoadError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.SpeechEngine.ModelLoadError"; }
  long code() const override { return 1; }
};

}  // namespace murmly
