#pragma once

#include <string>

#include "support/Error.h"

namespace murmly {

// A safetensors file that cannot be used: missing, truncated, or with a header that does not
// describe its data. The text starts with the label its reader was given (the artifact or
// model name) and says what is wrong, with the values.
class SafetensorsError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.SafetensorsError"; }
  long code() const override { return 1; }
};

}  // namespace murmly
