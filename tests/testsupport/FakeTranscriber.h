#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "testsupport/ScriptedCalls.h"
#include "pipeline/Transcribing.h"

namespace murmly::testing {

// A transcriber whose transcripts the test scripts; the other operations succeed at once.
class FakeTranscriber final : public Transcribing {
 public:
  // One transcription request as it arrived.
  struct Request {
    std::size_t sampleCount = 0;
    double sampleRate = 0;
  };

  ScriptedCalls<RawTranscript> transcripts{RawTranscript{"hello world", 0.9f, 0.5, 12}};
  std::vector<Request> requests;
  std::vector<std::string> activatedModels;

  Task<void> prepare() override { co_return; }
  Task<void> warmUp() override { co_return; }
  Task<RawTranscript> transcribe(std::vector<float> samples, double sampleRate) override {
    requests.push_back(Request{samples.size(), sampleRate});
    co_return co_await transcripts.call();
  }
  Task<void> activate(SpeechModelDescriptor model) override {
    activatedModels.push_back(model.id.rawValue);
    co_return;
  }
  Task<void> unload() override { co_return; }
};

}  // namespace murmly::testing
