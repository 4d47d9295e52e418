#include "platform/speechengine/ConformerLayer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/speechengine/EncoderConfig.h"
#include "platform/speechengine/Kernels.h"
#include "platform/speechengine/ScratchBuffer.h"
#include "platform/speechengine/ModelLoadError.h"
#include "platform/compute/ThreadPool.h"
#include "platform/speechengine/Weights.h"

namespace murmly {

namespace {

// The layer's intermediate tensors, reused by every layer and call on the encoding thread: each
// is written whole before it is read, so growing it is the only time it is filled. A fresh
// zero-filled buffer per step cost a memset of the whole tensor on the calling thread while the
// pool waited.
thread_local std::vector<float> hiddenScratch, expandedScratch;

constexpr float kLayerNormEps = 1e-5f;
constexpr float kBatchNormEps = 1e-5f;
// Rows per task for the row-wise passes (norms, GLU, depthwise convolution): up to 16, fewer
// for short inputs so that each thread still gets a few tasks. Every row is computed alone, so
// the split does not change the result.
std::size_t rowBlock(std::size_t frames, ThreadPool* pool) {
  constexpr std::size_t kMaxRows = 16, kTasksPerThread = 4;
  const std::size_t threads = pool == nullptr ? 1 : pool->size();
  return std::clamp<std::size_t>((frames + kTasksPerThread * threads - 1) / (kTasksPerThread * threads), 1, kMaxRows);
}

LayerNormWeights layerNorm(const Weights& weights, const std::string& prefix) {
  return {weights.tensor(prefix + ".weight").f32(), weights.tensor(prefix + ".bias").f32()};
}

}  // namespace

Attention ConformerLayer::attentionOf(const Weights& weights, std::size_t index, const EncoderConfig& config) {
  const std::string p = "encoder.layers." + std::to_string(index) + ".self_attn.";
  AttentionWeights attention{linearFromTensor(weights.tensor(p + "linear_q.weight")),
                             linearFromTensor(weights.tensor(p + "linear_k.weight")),
                             linearFromTensor(weights.tensor(p + "linear_v.weight")),
                             linearFromTensor(weights.tensor(p + "linear_out.weight")),
                             linearFromTensor(weights.tensor(p + "linear_pos.weight")),
                             weights.tensor(p + "pos_bias_u").f32(),
                             weights.tensor(p + "pos_bias_v").f32()};
  // The quantised encoders round every activation to 8 bits for their products already; their
  // attention rounds its inputs to bf16 (8 bits of mantissa) for twice the rate. The float encoder
  // keeps float attention, the result the reference gives.
  const bool bf16 = attention.query.integerProduct() && kernels::hasBf16Attention(config.dModel / config.nHeads);
  return Attention(std::move(attention), config.dModel, config.nHeads, Attention::kDefaultQueryBlock,
                   bf16 ? AttentionScores::Bfloat16 : AttentionScores::Float32);
}

QuantizedLinear linearFromTensor(const TensorView& tensor) {
  LinearWeightView view;
  view.out = tensor.rows();
  view.in = tensor.cols();
  view.data = tensor.data;
  view.scales = tensor.scales;
  switch (tensor.quantization) {
    case TensorQuantization::none:
      view.format = WeightFormat::Float32;
      view.data = tensor.f32();
      break;
    case TensorQuantization::int8:
      view.format = WeightFormat::Int8;
      view.data = tensor.i8();
      break;
    case TensorQuantization::int4:
      view.format = WeightFormat::Int4;
      view.data = tensor.u8();
      view.groupSize = tensor.groupSize;
      break;
  }
  try {
    return QuantizedLinear(view);
  } catch (const std::invalid_argument& error) {
    throw ModelLoadError("tensor " + tensor.name + ": " + error.what());
  }
}

FoldedDepthwiseConv foldBatchNorm(const float* depthwise, std::size_t channels, std::size_t kernel, const float* gamma,
                                  const float* beta, const float* mean, const float* variance, float eps) {
  FoldedDepthwiseConv folded;
  folded.channels = channels;
  folded.kernel = kernel;
  folded.weights.resize(kernel * channels);
  folded.bias.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const double scale = gamma[c] / std::sqrt(static_cast<double>(variance[c]) + eps);
    for (std::size_t k = 0; k < kernel; ++k) {
      folded.weights[k * channels + c] = static_cast<float>(depthwise[c * kernel + k] * scale);
    }
    folded.bias[c] = static_cast<float>(beta[c] - mean[c] * scale);
  }
  return folded;
}

void FoldedDepthwiseConv::apply(const float* in, std::size_t frames, std::size_t firstRow, std::size_t rows,
                                float* out) const {
  applyWindow(in, 0, frames, frames, firstRow, rows, out + firstRow * channels, channels);
}

void FoldedDepthwiseConv::applyWindow(const float* window, std::size_t windowFirst, std::size_t windowEnd,
                                      std::size_t frames, std::size_t firstRow, std::size_t rows, float* out,
                                      std::size_t ldout) const {
  const std::size_t pad = (kernel - 1) / 2;
  for (std::size_t t = firstRow; t < firstRow + rows; ++t) {
    float* target = out + (t - firstRow) * ldout;
    for (std::size_t c = 0; c < channels; ++c) target[c] = bias[c];
    for (std::size_t k = 0; k < kernel; ++k) {
      // Input row t + k − pad, skipped where it falls into the zero padding.
      if (t + k < pad || t + k - pad >= frames) continue;
      const std::size_t source = t + k - pad;
      if (source < windowFirst || source >= windowEnd) {
        throw std::logic_error("depthwise convolution window misses an input row");
      }
      const float* in = window + (source - windowFirst) * channels;
      const float* tap = weights.data() + k * channels;
      for (std::size_t c = 0; c < channels; ++c) target[c] += tap[c] * in[c];
    }
  }
}

ConformerLayer::ConformerLayer(const Weights& weights, std::size_t index, const EncoderConfig& config)
    : dModel_(config.dModel),
      ffDim_(config.ffDim),
      attention_(attentionOf(weights, index, config)) {
  const std::string p = "encoder.layers." + std::to_string(index) + ".";
  normFeedForward1_ = layerNorm(weights, p + "norm_feed_forward1");
  normSelfAttention_ = layerNorm(weights, p + "norm_self_att");
  normConv_ = layerNorm(weights, p + "norm_conv");
  normFeedForward2_ = layerNorm(weights, p + "norm_feed_forward2");
  normOut_ = layerNorm(weights, p + "norm_out");
  feedForward1In_ = linearFromTensor(weights.tensor(p + "feed_forward1.linear1.weight"));
  feedForward1Out_ = linearFromTensor(weights.tensor(p + "feed_forward1.linear2.weight"));
  feedForward2In_ = linearFromTensor(weights.tensor(p + "feed_forward2.linear1.weight"));
  feedForward2Out_ = linearFromTensor(weights.tensor(p + "feed_forward2.linear2.weight"));
  pointwise1_ = linearFromTensor(weights.tensor(p + "conv.pointwise_conv1.weight"));
  pointwise2_ = linearFromTensor(weights.tensor(p + "conv.pointwise_conv2.weight"));
  depthwise_ = foldBatchNorm(weights.tensor(p + "conv.depthwise_conv.weight").f32(), config.dModel,
                             config.convKernelSize, weights.tensor(p + "conv.batch_norm.weight").f32(),
                             weights.tensor(p + "conv.batch_norm.bias").f32(),
                             weights.tensor(p + "conv.batch_norm.running_mean").f32(),
                             weights.tensor(p + "conv.batch_norm.running_var").f32(), kBatchNormEps);
}

void ConformerLayer::normalize(const LayerNormWeights& norm, const float* x, std::size_t frames, ThreadPool* pool,
                               ProductInput& input, std::initializer_list<const QuantizedLinear*> readers) const {
  input.prepare(frames, dModel_, readers);
  forRowBlocks(pool, frames, rowBlock(frames, pool), [&](std::size_t begin, std::size_t end) {
    input.write(begin, end, [&](float* out, std::size_t ld) {
      kernels::layerNorm(x + begin * dModel_, end - begin, dModel_, dModel_, norm.gamma, norm.beta, kLayerNormEps,
                         out, ld);
    });
  });
}

void ConformerLayer::feedForward(const QuantizedLinear& in, const QuantizedLinear& out, ProductInput& input, float* x,
                                 std::size_t frames, ThreadPool* pool) const {
  float* hidden = reuseScratch(hiddenScratch, frames * ffDim_);
  const QuantizedLinear::Call first = input.call(in, hidden, ffDim_, 1.0f, 0.0f, Epilogue::Silu);
  QuantizedLinear::applyBatch({&first, 1}, frames, pool);
  // The half-step residual: x += ½·W2·h.
  out.apply(hidden, frames, ffDim_, x, dModel_, 0.5f, 1.0f, pool);
}

void ConformerLayer::convolution(ProductInput& input, float* x, std::size_t frames, ThreadPool* pool) const {
  const std::size_t d = dModel_;
  float* expanded = reuseScratch(expandedScratch, frames * 2 * d);
  const QuantizedLinear::Call expand = input.call(pointwise1_, expanded, 2 * d);
  QuantizedLinear::applyBatch({&expand, 1}, frames, pool);
  // GLU, the depthwise convolution and SiLU in one pass: each block of rows gates the rows its
  // convolution reads (its own and the neighbours' within half the kernel, which the blocks
  // beside it gate again: a sigmoid per value is cheaper than a join), then writes the result in
  // the forms the second pointwise product reads.
  input.prepare(frames, d, {&pointwise2_});
  const std::size_t pad = (depthwise_.kernel - 1) / 2;
  const bool vectorPass = kernels::hasGluDepthwiseSilu(d);
  forRowBlocks(pool, frames, rowBlock(frames, pool), [&](std::size_t begin, std::size_t end) {
    if (vectorPass) {
      input.write(begin, end, [&](float* out, std::size_t ld) {
        kernels::gluDepthwiseSilu(expanded, 2 * d, frames, d, depthwise_.weights.data(), depthwise_.bias.data(),
                                  depthwise_.kernel, begin, end - begin, out, ld);
      });
      return;
    }
    const std::size_t windowFirst = begin > pad ? begin - pad : 0, windowEnd = std::min(frames, end + pad);
    thread_local std::vector<float> gatedBlock;
    float* gated = reuseScratch(gatedBlock, (windowEnd - windowFirst) * d);
    kernels::glu(expanded + windowFirst * 2 * d, windowEnd - windowFirst, d, 2 * d, gated, d);
    input.write(begin, end, [&](float* out, std::size_t ld) {
      depthwise_.applyWindow(gated, windowFirst, windowEnd, frames, begin, end - begin, out, ld);
      for (std::size_t r = 0; r < end - begin; ++r) kernels::silu(out + r * ld, d);
    });
  });
  const QuantizedLinear::Call project = input.call(pointwise2_, x, d, 1.0f, 1.0f);
  QuantizedLinear::applyBatch({&project, 1}, frames, pool);
}

void ConformerLayer::forward(float* x, std::size_t frames, PositionTable positions, ThreadPool* pool,
                             ProductInput& input, bool prepared, const ConformerLayer* next) const {
  if (frames == 0) return;
  if (!prepared) normalize(normFeedForward1_, x, frames, pool, input, {&feedForward1In_});
  feedForward(feedForward1In_, feedForward1Out_, input, x, frames, pool);
  normalize(normSelfAttention_, x, frames, pool, input,
            {&attention_.query(), &attention_.key(), &attention_.value()});
  attention_.forward(input, frames, positions, x, pool);
  normalize(normConv_, x, frames, pool, input, {&pointwise1_});
  convolution(input, x, frames, pool);
  normalize(normFeedForward2_, x, frames, pool, input, {&feedForward2In_});
  feedForward(feedForward2In_, feedForward2Out_, input, x, frames, pool);
  // The final norm in place, and with `next` the next layer's first norm of its result in the
  // same pass: one join fewer per layer.
  if (next != nullptr) input.prepare(frames, dModel_, {&next->feedForward1In_});
  forRowBlocks(pool, frames, rowBlock(frames, pool), [&](std::size_t begin, std::size_t end) {
    float* rows = x + begin * dModel_;
    kernels::layerNorm(rows, end - begin, dModel_, dModel_, normOut_.gamma, normOut_.beta, kLayerNormEps, rows,
                       dModel_);
    if (next == nullptr) return;
    const LayerNormWeights& then = next->normFeedForward1_;
    input.write(begin, end, [&](float* out, std::size_t ld) {
      kernels::layerNorm(rows, end - begin, dModel_, dModel_, then.gamma, then.beta, kLayerNormEps, out, ld);
    });
  });
}

}  // namespace murmly
