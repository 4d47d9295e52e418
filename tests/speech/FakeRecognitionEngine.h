/*
 * Stands in for a speech engine so that a test can script the way from loading to transcription.
 * `load` records the id and waits on `loads`; its result goes to `makeRecognizer`, and the
 * recogniser built there writes its counters and takes its answers through a reference to the
 * engine. The engine must therefore outlive its recognisers.
 */
#pragma once

#include <string>
#include <vector>

#include "speech/RecognitionEngine.h"
#include "testsupport/ScriptedCalls.h"

namespace murmly::testing {

// A scripted speech engine: loads that can be held or fail, recognisers whose transcriptions
// answer scripted texts and confidences (or are held), progress streams the test feeds and
// ends. Main thread only.
class FakeRecognitionEngine final : public RecognitionEngine {
 public:
  static TranscriptionOutput output(std::string text, float confidence) {
    TranscriptionOutput result;
    result.text = std::move(text);
    result.confidence = confidence;
    return result;
  }

  // Carries the id from `load` to `makeRecognizer`, so that transcriptions can be traced to the
  // model they ran on.
  struct Models final : LoadedModels {
    std::string id;
  };

  class FakeRecognizer final : public Recognizer {
   public:
    explicit FakeRecognizer(FakeRecognitionEngine& engine, std::string model) : engine_(engine), model_(std::move(model)) {}
    DecoderState makeDecoderState(std::size_t layers) override {
      if (engine_.failDecoderState) throw std::runtime_error("no decoder state");
      return DecoderState(layers);
    }
    AsyncStream<double> progressStream() override {
      ++engine_.progressStreams;
      // Each call replaces `lastStream`, so a test reaches only the stream handed out last.
      engine_.lastStream = AsyncStream<double>();
      return engine_.lastStream;
    }
    Task<TranscriptionOutput> transcribe(std::vector<float> samples, DecoderState) override {
      // Recorded before the await, so a held transcription is already visible to the test.
      // `released` is the state at the call, not at the answer.
      engine_.transcriptions.push_back({model_, samples.size(), released});
      auto output = co_await engine_.outputs.call();
      co_return output;
    }
    Task<void> release() override {
      released = true;
      ++engine_.releases;
      co_return;
    }
    bool released = false;

   private:
    FakeRecognitionEngine& engine_;
    std::string model_;
  };

  struct Transcription {
    std::string model;
    std::size_t samples = 0;
    bool recognizerWasReleased = false;
  };

  ScriptedCalls<int> loads{0};
  ScriptedCalls<TranscriptionOutput> outputs{output("hello", 0.75f)};
  std::vector<std::string> loadedModels;
  std::vector<Transcription> transcriptions;
  int releases = 0;
  int progressStreams = 0;
  bool failRecognizer = false;
  bool failDecoderState = false;
  AsyncStream<double> lastStream;

  Task<std::shared_ptr<LoadedModels>> load(SpeechModelDescriptor model) override {
    loadedModels.push_back(model.id.rawValue);
    // The id is noted before this wait, so a held or failing load still shows up as attempted.
    co_await loads.call();
    auto models = std::make_shared<Models>();
    models->id = model.id.rawValue;
    co_return models;
  }
  Task<std::shared_ptr<Recognizer>> makeRecognizer(AsrConfig config, std::shared_ptr<LoadedModels> models) override {
    lastConfig = config;
    // Thrown inside the coroutine, so the refusal reaches whoever awaits the task, and
    // `lastConfig` is already stored by then.
    if (failRecognizer) throw std::runtime_error("manager refused the model");
    // The unchecked cast needs `models` to be a non-null object made by this engine's `load`.
    co_return std::make_shared<FakeRecognizer>(*this, static_cast<Models&>(*models).id);
  }
  AsrConfig lastConfig;
};

}  // namespace murmly::testing
