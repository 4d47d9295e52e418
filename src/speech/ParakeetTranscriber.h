#pragma once

#include <memory>

#include "pipeline/TranscriptionSettings.h"
#include "pipeline/Transcribing.h"
#include "speech/AsyncMutex.h"
#include "speech/RecognitionEngine.h"

namespace murmly {

// The production transcriber: keeps one recogniser loaded for the active speech model, runs one
// silent inference after each load, and turns 16 kHz samples into raw transcripts.
//
// Its operations run one at a time, in the order they were called (an AsyncMutex, not a
// thread): an activation and a transcription never interleave at their awaits, so the loaded
// model always matches the descriptor. The recogniser is held by shared ownership, and each
// transcription holds it too. Callers may call from any executor; results return there.
class ParakeetTranscriber final : public Transcribing {
 public:
  // `modelFolder` names the folder of a model in the load-failure message.
  ParakeetTranscriber(std::shared_ptr<RecognitionEngine> engine, TranscriptionSettings settings,
                      SpeechModelDescriptor descriptor,
                      std::function<std::filesystem::path(const SpeechModelDescriptor&)> modelFolder);

  // The recogniser's configuration: 16 kHz, encoder hidden size 1024, chunk concurrency 4,
  // streaming above 480,000 samples.
  static AsrConfig recognizerConfiguration();

  // Samples above which a transcription follows the engine's progress in the debug log.
  static constexpr std::size_t kLongFormSamples = 240000;

  Task<void> prepare() override;
  Task<void> warmUp() override;
  Task<RawTranscript> transcribe(std::vector<float> samples, double sampleRate) override;
  Task<void> activate(SpeechModelDescriptor model) override;
  Task<void> unload() override;

  // For tests and diagnostics (read between operations).
  const SpeechModelDescriptor& descriptor() const { return descriptor_; }
  bool isLoaded() const { return static_cast<bool>(recognizer_); }

 private:
  Task<void> prepareLocked();
  Task<void> runFirstInferenceIfNeeded();
  Task<RawTranscript> transcribeLocked(std::vector<float> samples, double sampleRate);

  std::shared_ptr<RecognitionEngine> engine_;
  TranscriptionSettings settings_;
  SpeechModelDescriptor descriptor_;
  std::function<std::filesystem::path(const SpeechModelDescriptor&)> modelFolder_;
  std::shared_ptr<RecognitionEngine::Recognizer> recognizer_;
  bool didFirstInference_ = false;
  AsyncMutex operations_;
};

}  // namespace murmly
