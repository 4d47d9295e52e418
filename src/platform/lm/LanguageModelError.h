#pragma once

#include <string>

#include "support/Error.h"

namespace murmly::lm {

// The runtime's own failures. The text names what failed and with which value.
class LanguageModelError final : public DescribedError {
 public:
  enum class Kind {
    // No runtime in this build can run the model.
    runtimeUnavailable,
    // The folder does not hold a model the runtime can build (configuration, weights).
    invalidModel,
    // The tokenizer has no chat template.
    missingChatTemplate,
    // Generation failed while it ran.
    generationFailed,
  };

  LanguageModelError(Kind kind, std::string description) : DescribedError(std::move(description)), kind_(kind) {}

  Kind kind() const { return kind_; }
  std::string domain() const override { return "Murmly.LanguageModelError"; }
  long code() const override { return static_cast<long>(kind_) + 1; }

 private:
  Kind kind_;
};

}  // namespace murmly::lm
