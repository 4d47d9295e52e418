#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/speechengine/Attention.h"
#include "platform/speechengine/EncoderTestWeights.h"
#include "platform/speechengine/Kernels.h"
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
    attention.forward(input, frames, {positions.data(), 2 * frames - 1}, residual.data(), &pool);
    results.push_back(residual);
  }
  for (std::size_t i = 1; i < results.size(); ++i) {
    for (std::size_t j = 0; j < results[0].size(); ++j) {
      ASSERT_NEAR(results[i][j], results[0][j], 1e-5) << "block variant " << i << " value " << j;
    }
  }
}

// The vector path (16 query rows in the lanes, the position terms read along the transposed
// table) against the SGEMM path, on head widths it takes (1 to 8 vectors), lengths around its
// block of 16, and tables made for more frames than the input has (the encoder's prepared table).
struct PathCase {
  std::size_t d, heads, frames, tableFrames;
};

std::string pathCaseName(const ::testing::TestParamInfo<PathCase>& info) {
  const PathCase& c = info.param;
  return "d" + std::to_string(c.d) + "_heads" + std::to_string(c.heads) + "_frames" + std::to_string(c.frames) +
         "_table" + std::to_string(c.tableFrames);
}

class AttentionPathTest : public ::testing::TestWithParam<PathCase> {};

// With integerOutput the output projection is int8, so the context rows are quantised by the task
// that finishes each block's last head.
std::vector<float> attend(const PathCase& c, std::size_t tableFrames, ThreadPool* pool,
                          AttentionScores scores = AttentionScores::Float32, bool integerOutput = false) {
  std::vector<std::vector<float>> projections;
  for (std::uint32_t i = 0; i < 5; ++i) projections.push_back(randomVector(c.d * c.d, 70 + i, 0.2f));
  const auto biasU = randomVector(c.d, 80), biasV = randomVector(c.d, 81);
  auto linear = [&](std::size_t i) {
    return QuantizedLinear(LinearWeightView{WeightFormat::Float32, c.d, c.d, projections[i].data(), nullptr, 0});
  };
  const auto int8 = testing::quantizeInt8(projections[3], c.d, c.d);
  const LinearWeightView int8View{WeightFormat::Int8, c.d, c.d, int8.q.data(), int8.scales.data(), 0};
  const QuantizedLinear output = integerOutput ? QuantizedLinear(int8View) : linear(3);
  const Attention attention({linear(0), linear(1), linear(2), output, linear(4), biasU.data(), biasV.data()}, c.d,
                            c.heads, Attention::kDefaultQueryBlock, scores);
  const std::size_t rows = 2 * tableFrames - 1;
  std::vector<float> table(rows * c.d), positions(attention.positionWords(rows));
  relativePositionalEncoding(tableFrames, c.d, table.data());
  attention.projectPositions(table.data(), rows, positions.data(), pool);
  const auto x = randomVector(c.frames * c.d, 82);
  ProductInput input;
  input.prepare(c.frames, c.d, {&attention.query(), &attention.key(), &attention.value()});
  input.write(0, c.frames, [&](float* out, std::size_t ld) {
    for (std::size_t r = 0; r < c.frames; ++r) std::copy_n(x.data() + r * c.d, c.d, out + r * ld);
  });
  std::vector<float> residual(c.frames * c.d, 0.5f);
  attention.forward(input, c.frames, {positions.data(), rows}, residual.data(), pool);
  return residual;
}

TEST_P(AttentionPathTest, VectorPathAgreesWithTheSgemmPath) {
  const PathCase& c = GetParam();
  if (kernels::supportedIsa() != kernels::Isa::Avx512) GTEST_SKIP() << "no AVX-512 on this processor";
  ASSERT_TRUE(kernels::hasRelativeAttention(c.d / c.heads));
  ThreadPool pool(3);
  const auto vector = attend(c, c.tableFrames, &pool);
  // The same input through a table of exactly its length: the prepared table's middle is the same.
  const auto exact = attend(c, c.frames, &pool);
  std::vector<float> sgemm;
  {
    const testing::IsaScope scope(kernels::Isa::Avx2);
    ASSERT_FALSE(kernels::hasRelativeAttention(c.d / c.heads));
    sgemm = attend(c, c.tableFrames, &pool);
  }
  double largest = 0, error = 0, offsetError = 0;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    largest = std::max(largest, std::abs(static_cast<double>(sgemm[i])));
    error = std::max(error, std::abs(static_cast<double>(vector[i]) - sgemm[i]));
    offsetError = std::max(offsetError, std::abs(static_cast<double>(vector[i]) - exact[i]));
  }
  EXPECT_LE(error, 2e-6 * largest);
  EXPECT_LE(offsetError, 2e-6 * largest);
}

// The bf16 path rounds every input of its products to 8 bits of mantissa (about 0.2 %); on these
// random inputs that moves the result by up to about 0.5 % of its largest value, while a word
// paired wrongly (channels or keys swapped, a head's offset off, an odd last key) moves it by tens
// of percent. A table longer than the input gives the same bits as one of its own length.
TEST_P(AttentionPathTest, Bf16PathStaysNearTheFloatPath) {
  const PathCase& c = GetParam();
  if (!kernels::hasBf16Attention(c.d / c.heads)) GTEST_SKIP() << "no AVX-512 BF16 on this processor";
  ThreadPool pool(3);
  const auto bf16 = attend(c, c.tableFrames, &pool, AttentionScores::Bfloat16);
  const auto exact = attend(c, c.frames, &pool, AttentionScores::Bfloat16);
  const auto reference = attend(c, c.tableFrames, &pool);
  double largest = 0, error = 0;
  for (std::size_t i = 0; i < bf16.size(); ++i) {
    largest = std::max(largest, std::abs(static_cast<double>(reference[i])));
    error = std::max(error, std::abs(static_cast<double>(bf16[i]) - reference[i]));
  }
  EXPECT_LE(error, 1.5e-2 * largest);
  EXPECT_GT(error, 0.0) << "the bf16 path gave the float path's bits";
  EXPECT_EQ(bf16, exact);
}

// A long input is cut into blocks of 32 rows and, for its last 64 to 95 rows, blocks of 16 handed
// out after every head's larger ones: every row of either kind must reach the output projection
// quantised, once all heads of its block are written. A row quantised too early, or never, moves
// the result by far more than the rounding of the context does.
TEST(AttentionTest, EveryBlockOfALongInputReachesTheIntegerOutputProjection) {
  if (kernels::supportedIsa() != kernels::Isa::Avx512) GTEST_SKIP() << "no AVX-512 on this processor";
  const PathCase c{128, 8, 230, 230};
  ThreadPool pool(4);
  const auto vector = attend(c, c.frames, &pool, AttentionScores::Float32, true);
  std::vector<float> sgemm;
  {
    const testing::IsaScope scope(kernels::Isa::Avx2);
    sgemm = attend(c, c.frames, &pool, AttentionScores::Float32, true);
  }
  double largest = 0, error = 0;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    largest = std::max(largest, std::abs(static_cast<double>(sgemm[i])));
    error = std::max(error, std::abs(static_cast<double>(vector[i]) - sgemm[i]));
  }
  EXPECT_LE(error, 1e-2 * largest);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AttentionPathTest,
                         ::testing::Values(PathCase{16, 1, 1, 1}, PathCase{32, 2, 15, 15}, PathCase{64, 2, 16, 23},
                                           PathCase{48, 1, 17, 17}, PathCase{256, 2, 40, 45},
                                           PathCase{128, 1, 33, 40}, PathCase{128, 8, 230, 240}),
                         pathCaseName);

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// The kernel's blocks of one vector of lanes (up to 16 rows) and of two (up to 32) compute each
// row alone, in the same order: any cut of the rows into blocks gives the same bits.
TEST(RelativeAttentionKernelTest, AnyCutIntoBlocksGivesTheSameBits) {
  if (kernels::supportedIsa() != kernels::Isa::Avx512) GTEST_SKIP() << "no AVX-512 on this processor";
  const std::size_t frames = 45, dk = 32, ld = 40, prepared = 50, stride = 2 * prepared - 1;
  const auto q = randomVector(frames * ld, 100), k = randomVector(frames * ld, 101), v = randomVector(frames * ld, 102);
  const auto table = randomVector(dk * stride, 103), u = randomVector(dk, 104), bv = randomVector(dk, 105);
  // The bf16 kernel's words of the same keys, values and table (Kernels.h).
  const bool bf16 = kernels::hasBf16Attention(dk);
  std::vector<float> keyWords(frames * ld), valueWords((frames + 1) / 2 * ld), tableWords(dk / 2 * stride);
  if (bf16) {
    ASSERT_TRUE(kernels::packBf16Rows(k.data(), frames, dk, ld, keyWords.data(), ld));
    ASSERT_TRUE(kernels::packBf16Pairs(v.data(), frames, dk, ld, valueWords.data(), ld));
    ASSERT_TRUE(kernels::packBf16Pairs(table.data(), dk, stride, stride, tableWords.data(), stride));
  }
  auto run = [&](const std::vector<std::size_t>& cuts, bool words) {
    std::vector<float> context(frames * dk, -9.0f);
    std::vector<float> scratch(kernels::relativeAttentionScratch(dk, frames));
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      kernels::RelativeAttentionBlock b;
      b.query = q.data() + cuts[i] * ld;
      b.ldq = ld;
      b.rows = cuts[i + 1] - cuts[i];
      b.firstRow = cuts[i];
      b.keys = words ? keyWords.data() : k.data();
      b.values = words ? valueWords.data() : v.data();
      b.ldkv = ld;
      b.ldv = ld;
      b.frames = frames;
      b.positions = words ? tableWords.data() : table.data();
      b.positionStride = stride;
      b.positionCentre = prepared - 1;
      b.biasU = u.data();
      b.biasV = bv.data();
      b.headDim = dk;
      b.scale = 0.17f;
      b.context = context.data() + cuts[i] * dk;
      b.ldc = dk;
      EXPECT_TRUE(words ? kernels::relativeAttentionBf16(b, scratch.data()) : kernels::relativeAttention(b, scratch.data()));
    }
    return context;
  };
  for (const bool words : {false, true}) {
    if (words && !bf16) continue;
    SCOPED_TRACE(words ? "bf16" : "float");
    const auto sixteens = run({0, 16, 32, 45}, words);
    for (const std::vector<std::size_t>& cuts :
         std::vector<std::vector<std::size_t>>{{0, 32, 45}, {0, 13, 45}, {0, 1, 17, 20, 45}, {0, 31, 32, 45}}) {
      SCOPED_TRACE(::testing::Message() << cuts.size() - 1 << " blocks, the first of " << cuts[1] << " rows");
      EXPECT_EQ(run(cuts, words), sixteens);
    }
  }
}

}  // namespace
}  // namespace murmly
