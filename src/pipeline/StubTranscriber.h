#pragma once

#include "pipeline/Transcribing.h"

namespace murmly {

// A transcriber that hears nothing: every operation succeeds at once, and a transcription
// answers empty text for the duration of the samples given.
class StubTranscriber final : public Transcribing {
 public:
  Task<void> prepare() override;
  Task<void> warmUp() override;
  // Empty text, confidence 0, latency 0, and the samples' duration in seconds (0 unless the
  // rate is above 0).
  Task<RawTranscript> transcribe(std::vector<float> samples, double sampleRate) override;
  Task<void> activate(SpeechModelDescriptor model) override;
  Task<void> unload() override;
};

}  // namespace murmly
