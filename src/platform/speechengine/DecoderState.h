#pragma once

#include <cstddef>
#include <vector>

namespace murmly {

// The TDT decoder's state between chunks of one transcription: each LSTM layer's hidden and
// cell vectors, the predictor output for the last emitted token, how far the last duration
// jumped past the end of the previous chunk, and the symbols emitted at the current frame.
// A plain value: copy it to branch, make a fresh one per transcription. The vectors are sized
// on first use for the model; until then the state is "fresh" (start of sequence).
struct DecoderState {
  // A fresh state for a prediction network of `layers` LSTM layers. Throws SpeechEngineError
  // for 0 layers; a count that differs from the model's is refused by transcribe().
  explicit DecoderState(std::size_t layers = 2);

  std::size_t layers() const { return layerCount; }
  bool isFresh() const { return predictorOutput.empty(); }
  // Back to the start of sequence.
  void reset();

  std::size_t layerCount = 2;
  std::vector<std::vector<float>> hidden;  // [layers][pred_hidden]
  std::vector<std::vector<float>> cell;    // [layers][pred_hidden]
  std::vector<float> predictorOutput;      // top layer's hidden after the last token (or SOS)
  std::size_t timeOvershoot = 0;           // encoder frames to skip at the next chunk's start
  std::size_t symbolsAtFrame = 0;          // tokens emitted at lastEmitFrame
  long long lastEmitFrame = -1;            // global encoder frame, -1 before any token
};

}  // namespace murmly
