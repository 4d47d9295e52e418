#pragma once

#include <filesystem>
#include <string>

#include "support/Task.h"

namespace murmly {

// The language-model backend as the local text editor sees it.
class LocalEditingGenerating {
 public:
  virtual ~LocalEditingGenerating() = default;

  // Loads the model from a verified folder; nothing when one is loaded. Throws the runtime's
  // errors, or CancellationError when cancelled or overtaken by an unload or another load.
  virtual Task<void> load(std::filesystem::path folder) = 0;
  // Drops the model. Never fails.
  virtual Task<void> unload() = 0;
  // The model's raw answer for one text. Throws LocalEditingError, CancellationError or a
  // runtime error.
  virtual Task<std::string> generate(std::string text) = 0;
};

}  // namespace murmly
