#pragma once

#include <memory>

#include "speech/ParakeetModelBackend.h"
#include "speech/RecognitionEngine.h"

namespace murmly {

// The speech engine behind the transcriber: the backend's load and a RecognizerManager, all
// blocking work on `worker`.
class ParakeetRecognitionEngine final : public RecognitionEngine {
 public:
  // `worker` null: WorkerPool::shared().
  explicit ParakeetRecognitionEngine(std::shared_ptr<ParakeetModelBackend> backend, Executor* worker = nullptr);

  Task<std::shared_ptr<LoadedModels>> load(SpeechModelDescriptor model) override;
  Task<std::shared_ptr<Recognizer>> makeRecognizer(AsrConfig config, std::shared_ptr<LoadedModels> models) override;

  const ParakeetModelBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<ParakeetModelBackend> backend_;
  Executor* worker_;
};

}  // namespace murmly
