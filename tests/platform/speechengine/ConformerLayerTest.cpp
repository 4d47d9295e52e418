#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/speechengine/ConformerLayer.h"
#include "platform/speechengine/EncoderTestWeights.h"
#include "platform/speechengine/Kernels.h"

namespace murmly {
namespace {

using testing::randomVector;

struct FoldCase {
  std::size_t frames, channels, kernel;
  std::size_t firstRow, rows;  // the slice of output rows computed
};

class FoldBatchNormTest : public ::testing::TestWithParam<FoldCase> {};

// Folding must reproduce conv (zero padded, no bias) followed by eval-mode batch norm.
TEST_P(FoldBatchNormTest, EqualsDepthwiseConvolutionThenBatchNorm) {
  const FoldCase c = GetParam();
  const auto weight = randomVector(c.channels * c.kernel, 1);
  const auto gamma = randomVector(c.channels, 2), beta = randomVector(c.channels, 3);
  const auto mean = randomVector(c.channels, 4);
  auto variance = randomVector(c.channels, 5);
  for (auto& v : variance) v = v * v + 0.01f;
  const auto in = randomVector(c.frames * c.channels, 6);

  const FoldedDepthwiseConv folded = foldBatchNorm(weight.data(), c.channels, c.kernel, gamma.data(), beta.data(),
                                                   mean.data(), variance.data(), 1e-5f);
  std::vector<float> out(c.frames * c.channels, -77.0f);
  folded.apply(in.data(), c.frames, c.firstRow, c.rows, out.data());
  // A window of just the input rows the slice reads gives the same bits.
  const std::size_t half = (c.kernel - 1) / 2;
  const std::size_t windowFirst = c.firstRow > half ? c.firstRow - half : 0;
  const std::size_t windowEnd = std::min(c.frames, c.firstRow + c.rows + half);
  std::vector<float> windowed(c.rows * c.channels);
  folded.applyWindow(in.data() + windowFirst * c.channels, windowFirst, windowEnd, c.frames, c.firstRow, c.rows,
                     windowed.data(), c.channels);
  EXPECT_TRUE(std::equal(windowed.begin(), windowed.end(), out.begin() + c.firstRow * c.channels));

  const long pad = static_cast<long>(c.kernel - 1) / 2;
  for (std::size_t t = 0; t < c.frames; ++t) {
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      const float got = out[t * c.channels + ch];
      if (t < c.firstRow || t >= c.firstRow + c.rows) {
        ASSERT_EQ(got, -77.0f) << "row " << t << " is outside the slice";
        continue;
      }
      double conv = 0.0;
      for (std::size_t k = 0; k < c.kernel; ++k) {
        const long source = static_cast<long>(t + k) - pad;
        if (source >= 0 && source < static_cast<long>(c.frames)) {
          conv += double{weight[ch * c.kernel + k]} * in[static_cast<std::size_t>(source) * c.channels + ch];
        }
      }
      const double expected = (conv - mean[ch]) / std::sqrt(double{variance[ch]} + 1e-5) * gamma[ch] + beta[ch];
      ASSERT_NEAR(got, expected, 1e-4 * (1.0 + std::fabs(expected))) << "row " << t << " channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FoldBatchNormTest,
                         ::testing::Values(FoldCase{12, 8, 9, 0, 12},  // every row, both edges padded
                                           FoldCase{2, 5, 9, 0, 2},    // shorter than the kernel
                                           FoldCase{20, 3, 3, 7, 5},   // an interior slice
                                           FoldCase{1, 4, 1, 0, 1}));  // kernel 1: a per-channel affine map

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// The convolution module's fused middle pass (GLU, depthwise convolution, SiLU) against the three
// steps one after another, on lengths shorter than the kernel, row ranges at both edges and in the
// middle, and widths that leave a part of the 64-channel chunk.
TEST(GluDepthwiseSiluTest, EqualsGluThenDepthwiseThenSilu) {
  if (!kernels::hasGluDepthwiseSilu(16)) GTEST_SKIP() << "no AVX-512 on this processor";
  struct Case {
    std::size_t frames, d, first, rows;
  };
  const Case cases[] = {{1, 16, 0, 1}, {5, 32, 0, 5}, {20, 80, 0, 7}, {20, 80, 9, 4}, {20, 80, 13, 7}, {40, 1024, 16, 16}};
  constexpr std::size_t kernel = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, d " << c.d << ", rows " << c.first << "+" << c.rows);
    const auto in = testing::randomVector(c.frames * 2 * c.d, 90);
    FoldedDepthwiseConv conv;
    conv.channels = c.d;
    conv.kernel = kernel;
    conv.weights = testing::randomVector(kernel * c.d, 91, 0.3f);
    conv.bias = testing::randomVector(c.d, 92);
    std::vector<float> gated(c.frames * c.d), expected(c.frames * c.d);
    kernels::glu(in.data(), c.frames, c.d, 2 * c.d, gated.data(), c.d);
    conv.apply(gated.data(), c.frames, 0, c.frames, expected.data());
    for (std::size_t r = 0; r < c.frames; ++r) kernels::silu(expected.data() + r * c.d, c.d);
    std::vector<float> out(c.rows * c.d, -7.0f);
    ASSERT_TRUE(kernels::gluDepthwiseSilu(in.data(), 2 * c.d, c.frames, c.d, conv.weights.data(), conv.bias.data(),
                                          kernel, c.first, c.rows, out.data(), c.d));
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], expected[c.first * c.d + i], 1e-5) << "value " << i;
    }
  }
}

}  // namespace
}  // namespace murmly
