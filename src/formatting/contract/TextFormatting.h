#pragma once

#include "formatting/contract/FormattingResult.h"
#include "support/Clock.h"
#include "support/Task.h"

namespace murmly {

// Defined by the dictation pipeline; the formatting contract only passes it through.
struct RawTranscript;

// The formatter that a dictation's raw transcript passes through before insertion.
//
// The caller asks for deadline() before each formatting run (the answer changes with the
// editing switch) and awaits format() within that budget, falling back to the raw transcript
// when format() fails, overruns, or answers an abandoned or blank result.
class TextFormatting {
 public:
  virtual ~TextFormatting() = default;

  // The budget of one formatting run. Never fails.
  virtual Task<Duration> deadline() = 0;

  // Formats the whole transcript. May fail with any error. The task reads `transcript` when it
  // runs, so the caller keeps it alive until the task ends (awaiting the call directly does).
  // The formatting deadline runs it on a worker thread; an implementation that needs the main
  // thread hops there itself.
  virtual Task<FormattingResult> format(const RawTranscript& transcript) = 0;
};

}  // namespace murmly
