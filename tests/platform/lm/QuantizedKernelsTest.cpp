// The integer products against a plain reference written from MLX's own layout (so the
// repacking is checked too), bit for bit on every instruction set, and against the float
// kernels within the error that 8-bit inputs allow.

#include "platform/lm/QuantizedKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>

#include "platform/compute/ThreadPool.h"

namespace murmly::lm {
namespace {

std::uint16_t toBf16(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return static_cast<std::uint16_t>(bits >> 16);
}

// A random weight in MLX's layout, owning its bytes.
struct RandomWeight {
  std::vector<std::uint8_t> words, scales, biases;
  QuantizedMatrix m;

  RandomWeight(std::size_t rows, std::size_t cols, std::size_t groupSize, std::uint32_t seed) {
    std::mt19937 random(seed);
    words.resize(rows * cols / 2);
    for (auto& byte : words) byte = static_cast<std::uint8_t>(random());
    const std::size_t groups = rows * cols / groupSize;
    std::uniform_real_distribution<float> scale(0.001f, 0.05f);
    for (std::size_t g = 0; g < groups; ++g) {
      const float s = scale(random);
      for (const auto& [out, value] : {std::pair{&scales, s}, std::pair{&biases, -7.5f * s}}) {
        const auto bits = toBf16(value);
        out->push_back(static_cast<std::uint8_t>(bits));
        out->push_back(static_cast<std::uint8_t>(bits >> 8));
      }
    }
    m.words = words.data();
    m.scales = scales.data();
    m.biases = biases.data();
    m.rows = rows;
    m.cols = cols;
    m.groupSize = groupSize;
  }
};

std::vector<float> randomInputs(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> x(count);
  for (std::size_t i = 0; i < count; ++i) x[i] = i % 97 == 3 ? 0.0f : normal(random);
  if (count > 200) x[130] = 25.0f;  // an outlier, as real activations have
  return x;
}

// The integer product from the natural layout, with the arithmetic the kernels promise.
float referenceDot(const QuantizedMatrix& w, std::size_t r, const QuantizedInput& x, std::size_t t) {
  const std::size_t blocks = w.cols / 64;
  float acc = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::int8_t* in = x.block(t, b);
    std::int32_t dot = 0;
    for (std::size_t k = 0; k < 64; ++k) {
      const std::size_t j = 64 * b + k;
      const std::uint8_t byte = w.words[r * w.cols / 2 + j / 2];
      dot += ((j % 2 == 0) ? (byte & 0x0F) : (byte >> 4)) * in[k];
    }
    const std::size_t g = r * w.groupsPerRow() + 64 * b / w.groupSize;
    const float scale = bf16ToFloat(w.scales + 2 * g);
    const float bias = bf16ToFloat(w.biases + 2 * g);
    const float inputScale = x.scales[t * blocks + b];
    const float inputSum = x.sums[t * blocks + b];
    acc = std::fma(inputScale, std::fma(scale, static_cast<float>(dot), bias * inputSum), acc);
  }
  return acc;
}

struct Shape {
  std::size_t rows, cols, groupSize, tokens;
  std::size_t rowBegin, rowEnd;  // the rows asked for
};

std::string shapeName(const ::testing::TestParamInfo<Shape>& info) {
  const auto& s = info.param;
  return std::to_string(s.rows) + "x" + std::to_string(s.cols) + "_group" + std::to_string(s.groupSize) + "_" +
         std::to_string(s.tokens) + "tokens_rows" + std::to_string(s.rowBegin) + "to" + std::to_string(s.rowEnd);
}

class PackedProductTest : public ::testing::TestWithParam<Shape> {};

TEST_P(PackedProductTest, EveryKernelSetEqualsTheIntegerReferenceBitForBit) {
  const auto& s = GetParam();
  const RandomWeight weight(s.rows, s.cols, s.groupSize, 7);
  const auto x = randomInputs(s.tokens * s.cols, 11);
  QuantizedInput input;
  input.assign(x.data(), s.tokens, s.cols);
  ThreadPool pool(3);
  const auto packed = packMatrix(weight.m, &pool);
  std::vector<float> expected(s.tokens * s.rows, -1.0f);
  for (std::size_t t = 0; t < s.tokens; ++t) {
    for (std::size_t r = s.rowBegin; r < s.rowEnd; ++r) expected[t * s.rows + r] = referenceDot(weight.m, r, input, t);
  }
  for (const auto* kernels : availableQuantizedKernels()) {
    SCOPED_TRACE(kernels->name);
    std::vector<float> y(s.tokens * s.rows, -1.0f);  // rows outside the range stay untouched
    if (s.tokens == 1) {
      kernels->packedMatVec(*packed, input, y.data(), s.rowBegin, s.rowEnd);
    } else {
      kernels->packedMatMul(*packed, input, y.data(), s.rows, s.rowBegin, s.rowEnd);
    }
    EXPECT_EQ(0, std::memcmp(y.data(), expected.data(), y.size() * sizeof(float)));
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (y[i] != expected[i]) {
        ADD_FAILURE() << "token " << i / s.rows << " row " << i % s.rows << ": " << y[i] << " vs " << expected[i];
        break;
      }
    }
  }
}

TEST_P(PackedProductTest, IsCloseToTheFloatProduct) {
  const auto& s = GetParam();
  const RandomWeight weight(s.rows, s.cols, s.groupSize, 5);
  const auto x = randomInputs(s.tokens * s.cols, 3);
  QuantizedInput input;
  input.assign(x.data(), s.tokens, s.cols);
  PreparedInput floats;
  floats.assign(x.data(), s.tokens, s.cols);
  const auto packed = packMatrix(weight.m);
  const auto& kernels = bestQuantizedKernels();
  std::vector<float> exact(s.tokens * s.rows), y(s.tokens * s.rows);
  kernels.matMul(weight.m, floats, exact.data(), s.rows, 0, s.rows);
  kernels.packedMatMul(*packed, input, y.data(), s.rows, 0, s.rows);
  // Each input is off by at most half a step of its block (1/254 of the block's largest value),
  // about 0.3 % of a typical input's size on average; the product's error, relative to the
  // product's own size, is about the same (measured 0.5-0.9 %; up to 1.8 % where the outlier's
  // block is a large share of a short product).
  double error = 0, size = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    error += (static_cast<double>(y[i]) - exact[i]) * (static_cast<double>(y[i]) - exact[i]);
    size += static_cast<double>(exact[i]) * exact[i];
  }
  EXPECT_LT(std::sqrt(error / size), 0.025);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PackedProductTest,
                         ::testing::Values(Shape{16, 64, 64, 1, 0, 16}, Shape{48, 256, 64, 1, 5, 37},
                                           Shape{40, 192, 64, 1, 0, 40}, Shape{32, 256, 128, 3, 0, 32},
                                           Shape{64, 512, 64, 16, 16, 48}, Shape{24, 128, 64, 37, 3, 24},
                                           Shape{160, 2048, 64, 21, 0, 160}),
                         shapeName);

TEST(QuantizedInputTest, QuantisesEachBlockOnItsOwnScale) {
  std::vector<float> x(128, 0.0f);
  x[0] = 2.0f;    // the block's largest: 127
  x[1] = -1.0f;   // -63.5: ties go to the even -64
  x[2] = 0.5f / 127.0f * 2.0f;  // half a step: 0.5 rounds to 0
  x[3] = 1.5f / 127.0f * 2.0f;  // 1.5 rounds to 2
  // The second block is all zeros: scale 0, codes 0.
  QuantizedInput q;
  q.assign(x.data(), 1, 128);
  const std::int8_t* first = q.block(0, 0);
  EXPECT_EQ(first[0], 127);
  EXPECT_EQ(first[1], -64);
  EXPECT_EQ(first[2], 0);
  EXPECT_EQ(first[3], 2);
  EXPECT_FLOAT_EQ(q.scales[0], 2.0f / 127.0f);
  EXPECT_EQ(q.sums[0], 127.0f - 64.0f + 2.0f);
  EXPECT_EQ(q.scales[1], 0.0f);
  EXPECT_EQ(q.sums[1], 0.0f);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(q.block(0, 1)[i], 0);
}

TEST(QuantizedInputTest, EveryKernelSetQuantisesToTheSameBits) {
  auto x = randomInputs(64 * 7, 13);
  // Halves exactly: with a largest value of 127 the codes are the values themselves rounded.
  x[0] = 127.0f;
  for (std::size_t i = 1; i < 40; ++i) x[i] = static_cast<float>(i) - 20.5f;
  std::fill(x.begin() + 128, x.begin() + 192, 0.0f);  // an all-zero block
  const std::size_t stride = 80;                       // codes land apart, as in a token tile
  const auto quantise = [&](const QuantizedKernels& kernels) {
    std::vector<std::int8_t> codes(7 * stride, 99);
    std::vector<float> scales(7), sums(7);
    kernels.quantizeRow(x.data(), 7, codes.data(), stride, scales.data(), sums.data());
    return std::tuple{codes, scales, sums};
  };
  const auto expected = quantise(scalarQuantizedKernels());
  EXPECT_EQ(std::get<0>(expected)[1], -20);  // -19.5 rounds to even
  EXPECT_EQ(std::get<0>(expected)[2], -18);  // -18.5 too
  for (const auto* kernels : availableQuantizedKernels()) {
    SCOPED_TRACE(kernels->name);
    EXPECT_EQ(quantise(*kernels), expected);
  }
}

TEST(PackedMatrixTest, DequantisesRowsAsTheMappedWeight) {
  const RandomWeight weight(40, 256, 128, 9);
  auto withPacking = weight.m;
  withPacking.packed = packMatrix(weight.m);
  std::vector<float> expected(256), actual(256);
  for (const std::size_t r : {0u, 15u, 16u, 39u}) {
    dequantizeRow(weight.m, r, expected.data());
    dequantizeRow(withPacking, r, actual.data());
    EXPECT_EQ(actual, expected) << "row " << r;
  }
}

}  // namespace
}  // namespace murmly::lm
