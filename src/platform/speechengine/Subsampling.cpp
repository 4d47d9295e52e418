#include "platform/speechengine/Subsampling.h"

#include <algorithm>

#include "platform/speechengine/ConformerLayer.h"
#include "platform/speechengine/EncoderConfig.h"
#include "platform/speechengine/Kernels.h"
#include "platform/compute/ThreadPool.h"
#include "platform/speechengine/Weights.h"

namespace murmly {

namespace {

// Columns of a pointwise convolution per task.
constexpr std::size_t kPointwiseColumns = 256;

}  // namespace

void convolve3x3Stride2(const float* in, std::size_t rows, std::size_t cols, std::size_t ld, const float* w, float bias,
                        float* out) {
  const std::size_t outRows = stride2Length(rows), outCols = stride2Length(cols);
  for (std::size_t i = 0; i < outRows; ++i) {
    float* target = out + i * outCols;
    std::fill(target, target + outCols, bias);
    for (std::size_t a = 0; a < 3; ++a) {
      if (2 * i + a < 1 || 2 * i + a - 1 >= rows) continue;
      const float* source = in + (2 * i + a - 1) * ld;
      const float w0 = w[a * 3], w1 = w[a * 3 + 1], w2 = w[a * 3 + 2];
      // Column 2j − 1 is padding for j = 0; 2j + 1 is for the last j when cols is odd.
      target[0] += w1 * source[0] + (cols > 1 ? w2 * source[1] : 0.0f);
      for (std::size_t j = 1; j < outCols; ++j) {
        float sum = w0 * source[2 * j - 1] + w1 * source[2 * j];
        if (2 * j + 1 < cols) sum += w2 * source[2 * j + 1];
        target[j] += sum;
      }
    }
  }
}

Subsampling::Subsampling(const Weights& weights, const EncoderConfig& config)
    : channels_(config.subsamplingConvChannels),
      mels_(config.nMels),
      dModel_(config.dModel),
      out_(linearFromTensor(weights.tensor("encoder.pre_encode.out.weight"))),
      outBias_(weights.tensor("encoder.pre_encode.out.bias").f32()) {
  auto conv = [&](int index) {
    const std::string p = "encoder.pre_encode.conv." + std::to_string(index);
    return Conv{weights.tensor(p + ".weight").f32(), weights.tensor(p + ".bias").f32()};
  };
  conv0_ = conv(0);
  conv2_ = conv(2);
  conv3_ = conv(3);
  conv5_ = conv(5);
  conv6_ = conv(6);
}

void Subsampling::pointwise(const Conv& conv, float* map, std::size_t positions, ThreadPool* pool) const {
  const std::size_t c = channels_;
  forRowBlocks(pool, positions, kPointwiseColumns, [&](std::size_t begin, std::size_t end) {
    // Each block of positions is read whole before it is overwritten, so the map is updated in
    // place and the widest map of the front end exists only once.
    const std::size_t n = end - begin;
    thread_local std::vector<float> block;
    block.resize(c * kPointwiseColumns);
    kernels::gemm(c, n, c, 1.0f, conv.weight, c, map + begin, positions, 0.0f, block.data(), n);
    for (std::size_t channel = 0; channel < c; ++channel) {
      float* row = map + channel * positions + begin;
      const float* source = block.data() + channel * n;
      for (std::size_t i = 0; i < n; ++i) row[i] = std::max(source[i] + conv.bias[channel], 0.0f);
    }
  });
}

std::vector<float> Subsampling::forward(const float* mel, std::size_t frames, ThreadPool* pool) const {
  const std::size_t c = channels_;
  const std::size_t t1 = stride2Length(frames), t2 = stride2Length(t1), t3 = stride2Length(t2);
  const std::size_t f1 = stride2Length(mels_), f2 = stride2Length(f1), f3 = stride2Length(f2);
  if (t3 == 0) return {};

  // conv.0 and conv.2 per channel, so the widest map (C × t1 × f1) never exists whole.
  std::vector<float> second(c * t2 * f2);
  parallelForOrInline(pool, c, [&](std::size_t channel) {
    thread_local std::vector<float> first;
    first.resize(t1 * f1);
    convolve3x3Stride2(mel, frames, mels_, mels_, conv0_.weight + channel * 9, conv0_.bias[channel], first.data());
    kernels::relu(first.data(), first.size());
    convolve3x3Stride2(first.data(), t1, f1, f1, conv2_.weight + channel * 9, conv2_.bias[channel],
                       second.data() + channel * t2 * f2);
  });
  pointwise(conv3_, second.data(), t2 * f2, pool);

  std::vector<float> third(c * t3 * f3);
  parallelForOrInline(pool, c, [&](std::size_t channel) {
    convolve3x3Stride2(second.data() + channel * t2 * f2, t2, f2, f2, conv5_.weight + channel * 9, conv5_.bias[channel],
                       third.data() + channel * t3 * f3);
  });
  second = {};
  pointwise(conv6_, third.data(), t3 * f3, pool);

  // (c, t, f) → (t, c·f3 + f).
  std::vector<float> features(t3 * c * f3);
  for (std::size_t channel = 0; channel < c; ++channel) {
    for (std::size_t t = 0; t < t3; ++t) {
      std::copy_n(third.data() + (channel * t3 + t) * f3, f3, features.data() + t * c * f3 + channel * f3);
    }
  }
  std::vector<float> result(t3 * dModel_);
  out_.apply(features.data(), t3, c * f3, result.data(), dModel_, 1.0f, 0.0f, pool);
  kernels::addBias(result.data(), t3, dModel_, dModel_, outBias_);
  return result;
}

}  // namespace murmly
