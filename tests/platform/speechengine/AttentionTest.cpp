#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/speechengine/Attention.h"
#include "platform/speechengine/EncoderTestWeights.h"
#include "platform/speechengine/ScratchBuffer.h"
#include "platform/compute/ThreadPool.h"

namespace murmly {
namespace {

using testing::randomVector;

struct ShiftCase {
  std::size_t frames;
  std::vector<float> positionScores;  // frames × (2·frames − 1), one block of every query row
  std::vector<float> expected;        // frames × frames
};

// Worked by hand from the pad / reshape / drop-a-row / reshape / crop definition of the shift:
// query i against key j reads the positional column of relative position i − j.
TEST(AddShiftedPositionScoresTest, PicksRelativePositionIMinusJForEveryQueryAndKey) {
  const ShiftCase cases[] = {
      {1, {5}, {5}},
      // [[a b c], [d e f]] → [[b c], [d e]]
      {2, {1, 2, 3, 4, 5, 6}, {2, 3, 4, 5}},
      // Rows a, b, c of five: [[a2 a3 a4], [b1 b2 b3], [c0 c1 c2]]
      {3, {10, 11, 12, 13, 14, 20, 21, 22, 23, 24, 30, 31, 32, 33, 34}, {12, 13, 14, 21, 22, 23, 30, 31, 32}},
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.frames);
    std::vector<float> scores(c.frames * c.frames, 0.0f);
    addShiftedPositionScores(c.positionScores.data(), c.frames, c.frames, scores.data());
    EXPECT_EQ(scores, c.expected);
  }
}

TEST(RelativePositionalEncodingTest, RowsRunFromPlusTMinusOneDownToMinusTMinusOne) {
  const std::size_t frames = 3, d = 4;
  std::vector<float> table((2 * frames - 1) * d);
  ThreadPool pool(2);
  relativePositionalEncoding(frames, d, table.data(), &pool);
  for (std::size_t k = 0; k < 2 * frames - 1; ++k) {
    const double r = 2.0 - static_cast<double>(k);  // relative position of row k
    SCOPED_TRACE(r);
    EXPECT_NEAR(table[k * d + 0], std::sin(r), 1e-6);
    EXPECT_NEAR(table[k * d + 1], std::cos(r), 1e-6);
    EXPECT_NEAR(table[k * d + 2], std::sin(r / 100.0), 1e-6);  // ω_1 = 10000^(−2/4)
    EXPECT_NEAR(table[k * d + 3], std::cos(r / 100.0), 1e-6);
  }
}

// Blocks of query rows are an implementation detail: any block size gives the same answer,
// including blocks that do not divide the frame count.
TEST(AttentionTest, QueryBlockSizeDoesNotChangeTheResult) {
  const std::size_t d = 16, heads = 2, frames = 11;
  std::vector<std::vector<float>> projections;
  for (std::uint32_t i = 0; i < 5; ++i) projections.push_back(randomVector(d * d, 50 + i, 0.3f));
  const auto biasU = randomVector(d, 60), biasV = randomVector(d, 61);
  auto linear = [&](std::size_t i) {
    return QuantizedLinear(LinearWeightView{WeightFormat::Float32, d, d, projections[i].data(), nullptr, 0});
  };
  const AttentionWeights weights{linear(0), linear(1), linear(2), linear(3), linear(4), biasU.data(), biasV.data()};
  const auto x = randomVector(frames * d, 62);
  std::vector<float> posEmb((2 * frames - 1) * d);
  relativePositionalEncoding(frames, d, posEmb.data());

  ThreadPool pool(3);
  std::vector<std::vector<float>> results;
  for (std::size_t block : {1, 4, 11, 64}) {
    const Attention attention(weights, d, heads, block);
    std::vector<float> positions(posEmb.size()), residual(frames * d, 1.0f);
    attention.projectPositions(posEmb.data(), 2 * frames - 1, positions.data(), &pool);
    ProductInput input;
    input.prepare(frames, d, {&attention.query(), &attention.key(), &attention.value()});
    input.write(0, frames, [&](float* out, std::size_t ld) {
      for (std::size_t r = 0; r < frames; ++r) std::copy_n(x.data() + r * d, d, out + r * ld);
    });
    attention.forward(input, frames, positions.data(), residual.data(), &pool);
    results.push_back(residual);
  }
  for (std::size_t i = 1; i < results.size(); ++i) {
    for (std::size_t j = 0; j < results[0].size(); ++j) {
      ASSERT_NEAR(results[i][j], results[0][j], 1e-5) << "block variant " << i << " value " << j;
    }
  }
}

}  // namespace
}  // namespace murmly
