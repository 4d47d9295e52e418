#pragma once

#include <cstddef>
#include <vector>

#include "platform/speechengine/Attention.h"
#include "platform/speechengine/QuantizedLinear.h"

namespace murmly {

class ThreadPool;
class Weights;
struct EncoderConfig;
struct TensorView;

// A depthwise 1-D convolution with the batch norm that follows it folded in:
// out[t, c] = bias[c] + Σ_k weights[k, c]·in[t + k − (kernel − 1)/2, c], zero outside the input.
struct FoldedDepthwiseConv {
  std::size_t channels = 0;
  std::size_t kernel = 0;
  std::vector<float> weights;  // kernel × channels (tap-major, so a tap runs along contiguous channels)
  std::vector<float> bias;     // channels

  // out[frames × channels] from in[frames × channels]; rows [firstRow, firstRow + rows) only.
  void apply(const float* in, std::size_t frames, std::size_t firstRow, std::size_t rows, float* out) const;
};

// Folds eval-mode batch norm (x − mean)/sqrt(var + eps)·γ + β into the bias-free depthwise
// convolution before it; depthwise is [channels, 1, kernel] as stored.
FoldedDepthwiseConv foldBatchNorm(const float* depthwise, std::size_t channels, std::size_t kernel, const float* gamma,
                                  const float* beta, const float* mean, const float* variance, float eps);

// LayerNorm parameters, borrowed from the weights.
struct LayerNormWeights {
  const float* gamma = nullptr;
  const float* beta = nullptr;
};

// A linear layer of the encoder as a QuantizedLinear reading the loaded tensor where it lies.
QuantizedLinear linearFromTensor(const TensorView& tensor);

// One Conformer block (macaron feed-forwards around self-attention and a convolution module, then
// a final LayerNorm); no linear layer in it has a bias:
//   x += ½·FF1(LN(x)); x += MHSA(LN(x)); x += Conv(LN(x)); x += ½·FF2(LN(x)); x = LN(x)
// with FF(z) = W2·SiLU(W1·z) and Conv = pointwise → GLU → depthwise → batch norm → SiLU → pointwise.
//
// Borrows the tensors of `weights` (which must outlive it) except for the folded depthwise
// convolution, which it owns. Stateless after construction: forward() may run on several
// threads at once.
class ConformerLayer {
 public:
  ConformerLayer(const Weights& weights, std::size_t index, const EncoderConfig& config);

  // x[frames × dModel] is updated in place; posEmb is the relative positional table for frames.
  // normedInput, when given, already holds this layer's first norm of x (the previous layer's
  // last pass wrote it). With `next`, the last pass also writes next's first norm of the result
  // to nextNormed [frames × dModel], for next's forward: the two norms then cost one join.
  //
  // Joins of the pool per layer: 4 norms with a prepared first norm (5 without), 2 products per
  // feed-forward, 4 projections, the attention blocks and the output projection, and 4 in the
  // convolution module (pointwise, GLU, depthwise with SiLU, pointwise): 18 (19 for the first).
  void forward(float* x, std::size_t frames, const float* posEmb, ThreadPool* pool,
               const float* normedInput = nullptr, const ConformerLayer* next = nullptr,
               float* nextNormed = nullptr) const;

 private:
  void feedForward(const QuantizedLinear& in, const QuantizedLinear& out, const float* normed, float* x,
                   std::size_t frames, ThreadPool* pool) const;
  void convolution(const float* normed, float* x, std::size_t frames, ThreadPool* pool) const;
  // out = LN(x); with `then`, also thenOut = then(LN(x)) in the same pass.
  void normalize(const LayerNormWeights& norm, const float* x, float* out, std::size_t frames, ThreadPool* pool,
                 const LayerNormWeights* then = nullptr, float* thenOut = nullptr) const;

  std::size_t dModel_;
  std::size_t ffDim_;
  LayerNormWeights normFeedForward1_, normSelfAttention_, normConv_, normFeedForward2_, normOut_;
  QuantizedLinear feedForward1In_, feedForward1Out_, feedForward2In_, feedForward2Out_;
  Attention attention_;
  QuantizedLinear pointwise1_, pointwise2_;
  FoldedDepthwiseConv depthwise_;
};

}  // namespace murmly
