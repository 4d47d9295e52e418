#pragma once

#include <vector>

#include "pipeline/RawTranscript.h"
#include "speech/models/SpeechModelDescriptor.h"
#include "support/Task.h"

namespace murmly {

// The transcriber. Implementations may serialise their calls; callers await them from the main
// thread. Every operation is asynchronous.
class Transcribing {
 public:
  virtual ~Transcribing() = default;

  // Loads the active speech model if it is not loaded.
  virtual Task<void> prepare() = 0;

  // Prepares, then, once per load, transcribes one second of silence and drops the result.
  virtual Task<void> warmUp() = 0;

  // Turns `samples` taken at `sampleRate` samples per second into a transcript.
  virtual Task<RawTranscript> transcribe(std::vector<float> samples, double sampleRate) = 0;

  // Makes `model` the transcriber's model, loaded and warmed up.
  virtual Task<void> activate(SpeechModelDescriptor model) = 0;

  // Releases the loaded model. Never fails.
  virtual Task<void> unload() = 0;
};

}  // namespace murmly
