/*
 * Wires up the speech-model parts for a probe run and executes the given steps, writing to
 * standard output. One backend is shared by the store and the transcriber, so both work on the
 * same model files. The transcriber starts with the model the saved selection resolves to.
 */
#include "speech/ModelProbeMode.h"

#include <iostream>

#include "audio/AudioFileTranscription.h"
#include "speech/HardwareProfile.h"
#include "speech/ParakeetRecognitionEngine.h"
#include "speech/SpeechModelSelectionStore.h"
#include "speech/SpeechModelStore.h"
#include "support/UserDefaults.h"

namespace murmly {

std::shared_ptr<ParakeetTranscriber> makeParakeetTranscriber(std::shared_ptr<ParakeetModelBackend> backend,
                                                             SpeechModelDescriptor model) {
  // The lambda holds its own reference to the backend, so folder lookups work for as long as the
  // transcriber keeps it.
  auto folderOf = [backend](const SpeechModelDescriptor& d) { return backend->modelFolder(d); };
  return std::make_shared<ParakeetTranscriber>(std::make_shared<ParakeetRecognitionEngine>(backend),
                                               TranscriptionSettings{}, std::move(model), std::move(folderOf));
}

SpeechModelDescriptor resolveActiveSpeechModel(UserDefaults& defaults) {
  SpeechModelSelectionStore selection(defaults, HardwareProfile::current());
  // A resolved identifier without a descriptor falls back to the balanced model, so callers get a
  // usable descriptor in either case.
  return SpeechModelDescriptor::descriptor(selection.resolveActiveModel(SpeechModelDescriptor::catalog()))
      .value_or(SpeechModelDescriptor::balanced());
}

Task<int> runModelProbeMode(Executor& main, std::vector<ModelProbeRunner::Step> steps) {
  ParakeetModelBackend::enterOfflineMode();
  auto backend = std::make_shared<ParakeetModelBackend>();
  SpeechModelSelectionStore selection(UserDefaults::standard(), HardwareProfile::current());
  const auto& catalog = SpeechModelDescriptor::catalog();
  auto store = SpeechModelStore::create(main, backend, catalog, selection);
  auto transcriber = makeParakeetTranscriber(backend, resolveActiveSpeechModel(UserDefaults::standard()));
  ModelProbeRunner::AudioFileDecoder decode = [](const std::string& path) {
    auto audio = decodeAudioFile(path);
    return std::make_pair(std::move(audio.samples), audio.sampleRate);
  };
  // The store and transcriber are passed by reference; they live in this coroutine's frame, which
  // lasts until the awaited run ends.
  co_await ModelProbeRunner::run(std::move(steps), *store, *transcriber, std::move(decode), std::cout);
  // Reached whenever the run ends without an exception, whatever the steps produced.
  co_return 0;
}

}  // namespace murmly
