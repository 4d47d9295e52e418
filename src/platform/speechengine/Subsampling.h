#pragma once

#include <cstddef>
#include <vector>

#include "platform/speechengine/QuantizedLinear.h"

namespace murmly {

class ThreadPool;
class Weights;
struct EncoderConfig;

// The depthwise-striding front of the encoder: the mel frames as a one-channel image
// [time × mel bins] go through
//   conv.0 (3×3, stride 2, 1 → C channels) → ReLU →
//   conv.2 (depthwise 3×3, stride 2) → conv.3 (pointwise C → C) → ReLU →
//   conv.5 (depthwise 3×3, stride 2) → conv.6 (pointwise C → C) → ReLU,
// all 3×3 ones with zero padding 1 and every one with a bias; then each output time step's
// C × (mel bins / 8) values, indexed c·(bins/8) + f, go through the `out` linear layer (with bias)
// to d_model. Time shrinks as L ← ⌊(L − 1)/2⌋ + 1 per stage.
//
// Feeding only the valid frames with plain zero padding is exactly the masked computation for a
// single utterance. Borrows the tensors of `weights`; forward() may run on several threads at once.
class Subsampling {
 public:
  Subsampling(const Weights& weights, const EncoderConfig& config);

  // mel: `frames` rows of nMels values (time-major). Returns [encodedLength(frames) × dModel].
  std::vector<float> forward(const float* mel, std::size_t frames, ThreadPool* pool) const;

 private:
  struct Conv {
    const float* weight = nullptr;  // depthwise or full 3×3: channels × 9; pointwise: channels × channels
    const float* bias = nullptr;
  };

  // map[C][P] ← relu(W[C×C]·map[C][P] + b) with P = positions, in place; or, with `features`,
  // written there instead as features[t][c·featureWidth + f] for position p = t·featureWidth + f.
  void pointwise(const Conv& conv, float* map, std::size_t positions, ThreadPool* pool, float* features = nullptr,
                 std::size_t featureWidth = 1) const;

  std::size_t channels_;
  std::size_t mels_;
  std::size_t dModel_;
  Conv conv0_, conv2_, conv3_, conv5_, conv6_;
  QuantizedLinear out_;
  const float* outBias_ = nullptr;
};

// One channel of a 3×3 convolution with stride 2 and zero padding 1:
// out[i][j] = bias + Σ w[a][b]·in[2i + a − 1][2j + b − 1] for j < outCols and output rows
// i ∈ [outFirst, outFirst + outCount) (row i at out + (i − outFirst)·outCols), with the input
// holding `rows` × `cols` values in rows of length ld, `in` pointing at input row inFirst (rows
// before it are never read: they must lie outside what those outputs reach); ReLU on the result
// when asked.
void convolve3x3Stride2(const float* in, std::size_t inFirst, std::size_t rows, std::size_t cols, std::size_t ld,
                        const float* w, float bias, bool relu, std::size_t outFirst, std::size_t outCount, float* out);

// The output length of one stride-2 stage, ⌊(L − 1)/2⌋ + 1 (0 for 0).
constexpr std::size_t stride2Length(std::size_t length) { return length == 0 ? 0 : (length - 1) / 2 + 1; }

}  // namespace murmly
