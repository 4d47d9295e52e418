#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/speechengine/DecoderState.h"
#include "platform/speechengine/Int8RowMatrix.h"
#include "platform/speechengine/QuantizedLinear.h"
#include "platform/speechengine/Weights.h"

namespace murmly {

class ThreadPool;

// The prediction network's and joint's sizes, read from their config.json files.
struct TdtDecoderConfig {
  std::size_t predHidden = 640;
  std::size_t predRnnLayers = 2;
  std::size_t vocabSize = 8192;  // tokens; the blank id is vocabSize
  std::size_t jointHidden = 640;
  std::size_t encoderHidden = 1024;
  std::vector<std::size_t> durations{0, 1, 2, 3, 4};

  std::size_t blankId() const { return vocabSize; }
  std::size_t outputs() const { return vocabSize + 1 + durations.size(); }
};

// One emitted token.
struct DecodedToken {
  std::size_t id = 0;
  std::size_t frame = 0;       // global encoder frame (80 ms each)
  float probability = 0.0f;    // softmax of the token over the token and blank logits
};

// The weights of the prediction network and the joint as loaded, plain float32 (shapes checked
// at load). Borrowed: they must outlive the decoder only while it is being constructed, except
// for the embedding and the joint's encoder projection, which it reads where they lie.
struct TdtDecoderWeights {
  const float* embedding = nullptr;                   // [vocab+1, predHidden]
  std::vector<const float*> weightIh, weightHh;       // per layer [4*predHidden, predHidden]
  std::vector<const float*> biasIh, biasHh;           // per layer [4*predHidden]
  const float* encWeight = nullptr;                   // [jointHidden, encoderHidden]
  const float* encBias = nullptr;                     // [jointHidden]
  const float* predWeight = nullptr;                  // [jointHidden, predHidden]
  const float* predBias = nullptr;                    // [jointHidden]
  const float* outWeight = nullptr;                   // [outputs, jointHidden]
  const float* outBias = nullptr;                     // [outputs]
};

// Greedy token-and-duration decoding over encoder frames: the 2-layer LSTM prediction network
// (advanced only on emitted tokens), the joint (ReLU of the projected encoder frame plus the
// projected predictor output, then the output layer), token and duration argmax taken
// separately, a blank moving on at least one frame, and the per-frame symbol guard.
//
// The LSTM weights, the joint's predictor projection and its output layer are quantised to int8
// per row at construction (Int8RowMatrix; the reference quantises the same way), 12 MB instead
// of 49: each decoding step reads them all, and in int8 they stay in the last-level cache. The
// joint's encoder projection stays float32: it is one matrix product per window, not per step.
//
// Each step's matrix–vector products are split across a pool when one is given (the rows of
// each product; every output is computed the same way whatever the split, so the tokens do not
// depend on the pool). Immutable; decode() may run on several threads at once with distinct
// states.
class TdtDecoder {
 public:
  TdtDecoder(TdtDecoderConfig config, TdtDecoderWeights weights);

  // Projects encoder frames [frames x encoderHidden] for the joint, all frames in one product:
  // [frames x jointHidden].
  std::vector<float> projectEncoder(std::span<const float> encoded, std::size_t frames,
                                    ThreadPool* pool = nullptr) const;

  // Tokens allowed at one frame before the decoder is pushed on by one frame.
  static constexpr std::size_t kDefaultMaxSymbolsPerFrame = 10;

  // Decodes `frames` projected frames that start at global frame `frameOffset`, continuing
  // from `state` (which is updated, including the overshoot past the last frame). Appends to
  // `tokens`. Throws SpeechEngineError when the state's layer count differs from the model's.
  void decode(std::span<const float> projected, std::size_t frames, std::size_t frameOffset,
              DecoderState& state, std::vector<DecodedToken>& tokens,
              std::size_t maxSymbolsPerFrame = kDefaultMaxSymbolsPerFrame,
              ThreadPool* pool = nullptr) const;

  // The joint's raw outputs for one projected frame and predictor output, for tests.
  std::vector<float> joint(std::span<const float> projectedFrame,
                           std::span<const float> predictorOutput) const;
  // Runs the prediction network on one token (blank = start of sequence, zero input).
  void predict(std::size_t token, DecoderState& state, ThreadPool* pool = nullptr) const;

  const TdtDecoderConfig& config() const { return config_; }

 private:
  struct Step;
  // Fills step.logits for one frame and finds the best token and duration.
  void jointStep(const float* projectedFrame, const float* predictorProjection, Step& step,
                 ThreadPool* pool) const;
  void projectPredictor(const std::vector<float>& predictorOutput, float* out, ThreadPool* pool) const;
  void initialise(DecoderState& state, ThreadPool* pool) const;

  TdtDecoderConfig config_;
  const float* embedding_ = nullptr;
  std::vector<Int8RowMatrix> weightIh_, weightHh_;  // per layer, by row
  std::vector<std::vector<float>> gateBias_;        // per layer, bias_ih + bias_hh
  QuantizedLinear encoderProjection_;               // float32, read in place
  std::vector<float> encBias_;
  Int8RowMatrix predWeight_;                        // by row
  std::vector<float> predBias_;
  Int8RowMatrix outWeight_;                         // by column: the ReLU leaves many inputs zero
  std::vector<float> outBias_;
};

}  // namespace murmly
