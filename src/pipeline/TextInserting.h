#pragma once

#include <string>

#include "support/Task.h"

namespace murmly {

// Insertion of a dictation's text into the focused application. Implemented by objects; called
// from the main thread.
class TextInserting {
 public:
  virtual ~TextInserting() = default;

  // Answers true when the text counts as inserted, false otherwise. Never fails: every failure
  // is the answer false.
  virtual Task<bool> insert(std::string text) = 0;
};

}  // namespace murmly
