#include "platform/speechengine/Subsampling.h"

#include <algorithm>
#include <memory>

#include "platform/speechengine/ConformerLayer.h"
#include "platform/speechengine/EncoderConfig.h"
#include "platform/speechengine/Kernels.h"
#include "platform/speechengine/ScratchBuffer.h"
#include "platform/compute/ThreadPool.h"
#include "platform/speechengine/Weights.h"

namespace murmly {

namespace {

// Columns of a pointwise convolution per task: up to 256, fewer for short inputs so that a 5 s
// input still makes a few dozen tasks. The block depends on the length only, never on the pool,
// so the result is the same bits on any.
std::size_t pointwiseColumns(std::size_t positions) {
  constexpr std::size_t kMaxColumns = 256, kMinColumns = 16, kBlocks = 32;
  const std::size_t wanted = (positions + kBlocks - 1) / kBlocks;
  return std::clamp<std::size_t>((wanted + kMinColumns - 1) / kMinColumns * kMinColumns, kMinColumns, kMaxColumns);
}

// The front end's maps, reused from call to call on the encoding thread (each written whole
// before it is read).
thread_local std::vector<float> thirdScratch, featuresScratch;

}  // namespace

void convolve3x3Stride2(const float* in, std::size_t rows, std::size_t cols, std::size_t ld, const float* w, float bias,
                        float* out) {
  if (kernels::convolve3x3Stride2(in, rows, cols, ld, w, bias, false, out)) return;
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

void Subsampling::pointwise(const Conv& conv, float* map, std::size_t positions, ThreadPool* pool, float* features,
                            std::size_t featureWidth) const {
  const std::size_t c = channels_;
  const std::size_t columns = pointwiseColumns(positions);
  forRowBlocks(pool, positions, columns, [&](std::size_t begin, std::size_t end) {
    // Each block of positions is read whole before it is overwritten, so the map is updated in
    // place and the widest map of the front end exists only once.
    const std::size_t n = end - begin;
    thread_local std::vector<float> block;
    float* product = reuseScratch(block, c * columns);
    kernels::gemm(c, n, c, 1.0f, conv.weight, c, map + begin, positions, 0.0f, product, n);
    for (std::size_t channel = 0; channel < c; ++channel) {
      const float* source = product + channel * n;
      const float bias = conv.bias[channel];
      if (features == nullptr) {
        float* row = map + channel * positions + begin;
        for (std::size_t i = 0; i < n; ++i) row[i] = std::max(source[i] + bias, 0.0f);
        continue;
      }
      // Position p = t·width + f goes to features[t, channel·width + f].
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = begin + i, t = p / featureWidth, f = p % featureWidth;
        features[t * c * featureWidth + channel * featureWidth + f] = std::max(source[i] + bias, 0.0f);
      }
    }
  });
}

std::vector<float> Subsampling::forward(const float* mel, std::size_t frames, ThreadPool* pool) const {
  const std::size_t c = channels_;
  const std::size_t t1 = stride2Length(frames), t2 = stride2Length(t1), t3 = stride2Length(t2);
  const std::size_t f1 = stride2Length(mels_), f2 = stride2Length(f1), f3 = stride2Length(f2);
  if (t3 == 0) return {};

  // conv.0 and conv.2 per channel, so the widest map (C × t1 × f1) never exists whole. The
  // second map (20 MB for a 25 s window) is freed once used, not kept per thread: four windows
  // encode at once.
  // Not zero-filled (every value is written before it is read): that memset ran on the calling
  // thread while the pool waited.
  std::unique_ptr<float[]> secondMap(new float[c * t2 * f2]);
  float* second = secondMap.get();
  parallelForOrInline(pool, c, [&](std::size_t channel) {
    thread_local std::vector<float> first;
    first.resize(t1 * f1);
    if (!kernels::convolve3x3Stride2(mel, frames, mels_, mels_, conv0_.weight + channel * 9, conv0_.bias[channel],
                                     true, first.data())) {
      convolve3x3Stride2(mel, frames, mels_, mels_, conv0_.weight + channel * 9, conv0_.bias[channel], first.data());
      kernels::relu(first.data(), first.size());
    }
    convolve3x3Stride2(first.data(), t1, f1, f1, conv2_.weight + channel * 9, conv2_.bias[channel],
                       second + channel * t2 * f2);
  });
  pointwise(conv3_, second, t2 * f2, pool);

  float* third = reuseScratch(thirdScratch, c * t3 * f3);
  parallelForOrInline(pool, c, [&](std::size_t channel) {
    convolve3x3Stride2(second + channel * t2 * f2, t2, f2, f2, conv5_.weight + channel * 9, conv5_.bias[channel],
                       third + channel * t3 * f3);
  });
  secondMap.reset();
  // conv.6 writes straight into the (t, c·f3 + f) layout of the output projection.
  float* features = reuseScratch(featuresScratch, t3 * c * f3);
  pointwise(conv6_, third, t3 * f3, pool, features, f3);

  std::vector<float> result(t3 * dModel_);
  for (std::size_t t = 0; t < t3; ++t) std::copy_n(outBias_, dModel_, result.data() + t * dModel_);
  out_.apply(features, t3, c * f3, result.data(), dModel_, 1.0f, 1.0f, pool);
  return result;
}

}  // namespace murmly
