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

void convolve3x3Stride2(const float* in, std::size_t inFirst, std::size_t rows, std::size_t cols, std::size_t ld,
                        const float* w, float bias, bool relu, std::size_t outFirst, std::size_t outCount, float* out) {
  if (kernels::convolve3x3Stride2Rows(in, inFirst, rows, cols, ld, w, bias, relu, outFirst, outCount, out)) return;
  const std::size_t outCols = stride2Length(cols);
  for (std::size_t i = outFirst; i < outFirst + outCount; ++i) {
    float* target = out + (i - outFirst) * outCols;
    std::fill(target, target + outCols, bias);
    for (std::size_t a = 0; a < 3; ++a) {
      if (2 * i + a < 1 || 2 * i + a - 1 >= rows) continue;
      const float* source = in + (2 * i + a - 1 - inFirst) * ld;
      const float w0 = w[a * 3], w1 = w[a * 3 + 1], w2 = w[a * 3 + 2];
      // Column 2j − 1 is padding for j = 0; 2j + 1 is for the last j when cols is odd.
      target[0] += w1 * source[0] + (cols > 1 ? w2 * source[1] : 0.0f);
      for (std::size_t j = 1; j < outCols; ++j) {
        float sum = w0 * source[2 * j - 1] + w1 * source[2 * j];
        if (2 * j + 1 < cols) sum += w2 * source[2 * j + 1];
        target[j] += sum;
      }
    }
    if (relu) kernels::relu(target, outCols);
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
    thread_local std::vector<float> block, panels;
    float* product = reuseScratch(block, c * columns);
    if (kernels::hasPanelKernel()) {
      // The block's positions as panels of 32 (input channel-major, as the map already is), with
      // the weight as the rows: the AVX-512 panel kernel, about twice the rate of SGEMM here.
      const std::size_t width = kernels::kPanelWidth, count = (n + width - 1) / width;
      float* packed = reuseScratch(panels, count * c * width);
      for (std::size_t p = 0; p < count; ++p) {
        const std::size_t valid = std::min(width, n - p * width);
        float* panel = packed + p * c * width;
        for (std::size_t k = 0; k < c; ++k) {
          const float* source = map + k * positions + begin + p * width;
          std::copy_n(source, valid, panel + k * width);
          std::fill(panel + k * width + valid, panel + (k + 1) * width, 0.0f);
        }
      }
      kernels::panelProduct(conv.weight, c, c, c, packed, n, 1.0f, 0.0f, product, n);
    } else {
      kernels::gemm(c, n, c, 1.0f, conv.weight, c, map + begin, positions, 0.0f, product, n);
    }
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

  // conv.0 and conv.2 by strips of the second map's rows and groups of channels, so the widest
  // map (C × t1 × f1) never exists whole, and a strip's mel rows (66 KB for 32 rows of the second
  // map) stay in the core's cache for every channel of its group: one task per channel read the
  // whole mel (1.5 MB for 30 s) from the shared cache once per channel. The second map (20 MB for a
  // 25 s window) is freed once used, not kept per thread: four windows encode at once.
  // Not zero-filled (every value is written before it is read): that memset ran on the calling
  // thread while the pool waited.
  std::unique_ptr<float[]> secondMap(new float[c * t2 * f2]);
  float* second = secondMap.get();
  constexpr std::size_t kStripRows = 32, kGroupChannels = 16;
  const std::size_t strips = (t2 + kStripRows - 1) / kStripRows, groups = (c + kGroupChannels - 1) / kGroupChannels;
  parallelForOrInline(pool, strips * groups, [&](std::size_t task) {
    const std::size_t s0 = task / groups * kStripRows, s1 = std::min(t2, s0 + kStripRows);
    // Second-map rows [s0, s1) read first-map rows [2·s0 − 1, 2·s1 − 1], which read mel rows from
    // 2·(2·s0 − 1) − 1 on.
    const std::size_t r0 = s0 == 0 ? 0 : 2 * s0 - 1, r1 = std::min(t1, 2 * s1);
    const std::size_t melFirst = r0 == 0 ? 0 : 2 * r0 - 1;
    thread_local std::vector<float> firstRows;
    float* first = reuseScratch(firstRows, (r1 - r0) * f1);
    const std::size_t channelEnd = std::min(c, (task % groups + 1) * kGroupChannels);
    for (std::size_t channel = task % groups * kGroupChannels; channel < channelEnd; ++channel) {
      convolve3x3Stride2(mel + melFirst * mels_, melFirst, frames, mels_, mels_, conv0_.weight + channel * 9,
                         conv0_.bias[channel], true, r0, r1 - r0, first);
      convolve3x3Stride2(first, r0, t1, f1, f1, conv2_.weight + channel * 9, conv2_.bias[channel], false, s0, s1 - s0,
                         second + (channel * t2 + s0) * f2);
    }
  });
  pointwise(conv3_, second, t2 * f2, pool);

  float* third = reuseScratch(thirdScratch, c * t3 * f3);
  parallelForOrInline(pool, c, [&](std::size_t channel) {
    convolve3x3Stride2(second + channel * t2 * f2, 0, t2, f2, f2, conv5_.weight + channel * 9, conv5_.bias[channel],
                       false, 0, t3, third + channel * t3 * f3);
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
