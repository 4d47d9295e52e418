#pragma once

#include <memory>
#include <vector>

#include "platform/speechengine/DecoderState.h"
#include "platform/speechengine/RecognizerManager.h"
#include "speech/models/SpeechModelDescriptor.h"
#include "support/AsyncStream.h"
#include "support/Task.h"

namespace murmly {

// What the transcriber asks of the speech engine: load a model set, build and initialise a
// recogniser on it, transcribe, release. The production side is ParakeetRecognitionEngine
// (RecognizerManager on a worker thread); tests script a fake.
class RecognitionEngine {
 public:
  // A loaded model set, opaque to the transcriber.
  class LoadedModels {
   public:
    virtual ~LoadedModels() = default;
  };

  // One initialised recogniser manager. Shared by whoever uses it, so a release or a newer
  // activation never frees it under a transcription that still runs.
  class Recognizer {
   public:
    virtual ~Recognizer() = default;
    // A fresh decoder state of `layers` LSTM layers; may fail.
    virtual DecoderState makeDecoderState(std::size_t layers) = 0;
    // The progress of the transcription that runs or starts next; ends with it.
    virtual AsyncStream<double> progressStream() = 0;
    // Transcribes 16 kHz samples, continuing from `state`. Cancelling the awaiting task asks
    // the engine to stop.
    virtual Task<TranscriptionOutput> transcribe(std::vector<float> samples, DecoderState state) = 0;
    // Frees the recogniser's resources; never fails.
    virtual Task<void> release() = 0;
  };

  virtual ~RecognitionEngine() = default;

  // The model set of `model`, from disk only; fails with the engine's error.
  virtual Task<std::shared_ptr<LoadedModels>> load(SpeechModelDescriptor model) = 0;
  // A recogniser made with `config` and initialised with `models`; fails with the engine's error.
  virtual Task<std::shared_ptr<Recognizer>> makeRecognizer(AsrConfig config, std::shared_ptr<LoadedModels> models) = 0;
};

}  // namespace murmly
