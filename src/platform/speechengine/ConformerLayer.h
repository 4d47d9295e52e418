#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "platform/speechengine/Attention.h"
#include "platform/speechengine/QuantizedLinear.h"

namespace murmly {

class ProductInput;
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
  // The same rows from a window of the input: `window` holds input rows [windowFirst, windowEnd),
  // which must include every row of [firstRow − (kernel − 1)/2, firstRow + rows + (kernel − 1)/2)
  // inside [0, frames); out points at output row firstRow, rows ldout apart.
  void applyWindow(const float* window, std::size_t windowFirst, std::size_t windowEnd, std::size_t frames,
                   std::size_t firstRow, std::size_t rows, float* out, std::size_t ldout) const;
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

  // x[frames × dModel] is updated in place; positions is this layer's projection of the relative
  // positional table for frames or more (projectPositions). `input` carries the rows each norm hands to
  // the products after it, quantised for the integer ones in the norm's own pass; with
  // `prepared`, it already holds this layer's first norm of x (the previous layer's last pass
  // wrote it). With `next`, the last pass also writes next's first norm of the result to
  // `input`, for next's forward: the two norms then cost one join.
  //
  // Joins of the pool per layer: 4 norms with a prepared first norm (5 without); one per product
  // of a feed-forward (2 each); 3 for attention (the query, key and value products in one, the
  // attention blocks, which quantise the context as they finish, and the output projection); 3 in
  // the convolution module (pointwise; GLU, depthwise convolution and SiLU in one pass;
  // pointwise): 14 (15 for the first).
  void forward(float* x, std::size_t frames, PositionTable positions, ThreadPool* pool, ProductInput& input,
               bool prepared = false, const ConformerLayer* next = nullptr) const;

  // This layer's projection of the positional table (Attention::projectPositions), which takes
  // positionWords(rows) floats.
  void projectPositions(const float* table, std::size_t rows, float* positions, ThreadPool* pool) const {
    attention_.projectPositions(table, rows, positions, pool);
  }
  std::size_t positionWords(std::size_t rows) const { return attention_.positionWords(rows); }
  AttentionScores attentionScores() const { return attention_.scores(); }

 private:
  static Attention attentionOf(const Weights& weights, std::size_t index, const EncoderConfig& config);
  void feedForward(const QuantizedLinear& in, const QuantizedLinear& out, ProductInput& input, float* x,
                   std::size_t frames, ThreadPool* pool) const;
  void convolution(ProductInput& input, float* x, std::size_t frames, ThreadPool* pool) const;
  // input = LN(x) for `readers`.
  void normalize(const LayerNormWeights& norm, const float* x, std::size_t frames, ThreadPool* pool,
                 ProductInput& input, std::initializer_list<const QuantizedLinear*> readers) const;

  std::size_t dModel_;
  std::size_t ffDim_;
  LayerNormWeights normFeedForward1_, normSelfAttention_, normConv_, normFeedForward2_, normOut_;
  QuantizedLinear feedForward1In_, feedForward1Out_, feedForward2In_, feedForward2Out_;
  Attention attention_;
  QuantizedLinear pointwise1_, pointwise2_;
  FoldedDepthwiseConv depthwise_;
};

}  // namespace murmly
