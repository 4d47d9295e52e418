/*
 * Holds the float kernels to plain loops that spell out their definitions, largely in double
 * precision so that the reference adds little rounding of its own. Apart from the two matrix
 * products, the tests walk through the available instruction sets, and the kernel has to run while
 * that iteration's IsaScope is alive. Many buffers are wider or longer than the result and are
 * prefilled with a sentinel or with generated values, so a write outside the result shows up as a
 * changed element. Comparisons are exact where the arithmetic is exact and use a tolerance where
 * sums or exponentials round.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/speechengine/EncoderTestWeights.h"
#include "platform/speechengine/Kernels.h"

namespace murmly {
namespace {

using testing::availableIsas;
using testing::IsaScope;
using testing::randomVector;

struct GemmCase {
  // The output is m × n and k is the length summed over, so a is m × k and b is k × n.
  std::size_t m, n, k;
  std::size_t padding;  // extra elements per row of every matrix
  // The expected result is alpha·a·b + beta·c, with c the contents of the output before the call.
  float alpha, beta;
};

class GemmTest : public ::testing::TestWithParam<GemmCase> {};

TEST_P(GemmTest, MatchesNaiveProductsWithStridesAlphaAndBeta) {
  const GemmCase c = GetParam();
  // Leading dimensions are the row length plus the padding. For m, n, k = 17, 33, 65 and padding
  // 3, rows of a and bT are 68 apart, and rows of b and the output are 36 apart.
  const std::size_t lda = c.k + c.padding, ldbT = c.k + c.padding, ldb = c.n + c.padding, ldc = c.n + c.padding;
  const auto a = randomVector(c.m * lda, 1);
  const auto bT = randomVector(c.n * ldbT, 2);  // n × k
  std::vector<float> b(c.k * ldb);              // the same matrix as k × n
  // Element (l, j) of b is element (j, l) of bT, so both entry points are given the same product
  // and can share one expected value. The padding of b stays zero.
  for (std::size_t j = 0; j < c.n; ++j) {
    for (std::size_t l = 0; l < c.k; ++l) b[l * ldb + j] = bT[j * ldbT + l];
  }
  const auto initial = randomVector(c.m * ldc, 3);
  // The naive product is dense, m × n with no padding, so it is indexed with i * c.n + j below
  // while the outputs use i * ldc + j.
  const auto product = testing::naiveProductTransB(a.data(), lda, bT.data(), ldbT, c.m, c.n, c.k);

  // Both outputs start as copies of the same values, because beta scales what is already there and
  // the padding check needs to know what stood in the gaps.
  std::vector<float> viaTransB = initial, viaPlain = initial;
  kernels::gemmTransB(c.m, c.n, c.k, c.alpha, a.data(), lda, bT.data(), ldbT, c.beta, viaTransB.data(), ldc);
  kernels::gemm(c.m, c.n, c.k, c.alpha, a.data(), lda, b.data(), ldb, c.beta, viaPlain.data(), ldc);
  for (std::size_t i = 0; i < c.m; ++i) {
    // Runs to ldc rather than n, so that the padding columns are compared as well.
    for (std::size_t j = 0; j < ldc; ++j) {
      const std::size_t at = i * ldc + j;
      // Padding columns must be left alone.
      const double expected = j < c.n ? c.alpha * product[i * c.n + j] + c.beta * initial[at] : initial[at];
      // The bound grows with the number of terms summed: k = 300 allows about 0.003, k = 1 only
      // 0.00002.
      const double tolerance = 1e-5 * (1.0 + static_cast<double>(c.k));
      ASSERT_NEAR(viaTransB[at], expected, tolerance) << "transB at " << i << "," << j;
      ASSERT_NEAR(viaPlain[at], expected, tolerance) << "plain at " << i << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GemmTest,
                         ::testing::Values(GemmCase{1, 1, 1, 0, 1.0f, 0.0f}, GemmCase{3, 5, 7, 0, 1.0f, 0.0f},
                                           GemmCase{17, 33, 65, 3, 0.5f, 1.0f}, GemmCase{64, 16, 128, 0, 1.0f, 1.0f},
                                           GemmCase{5, 47, 300, 1, -2.0f, 0.25f}));

class DequantizeInt8Test : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DequantizeInt8Test, ExpandsEveryValueExactlyIncludingTheTail) {
  for (const kernels::Isa isa : availableIsas()) {
    SCOPED_TRACE(static_cast<int>(isa));
    const IsaScope scope(isa);
    const std::size_t n = GetParam();
    std::vector<std::int8_t> q(n);
    // 37 and 255 share no factor, so 255 successive indices visit each value from -127 to 127
    // once; shorter lengths see a part of them. Index 0 gives -127 and index 7 gives 259 % 255 -
    // 127 = -123. The value -128 does not occur.
    for (std::size_t i = 0; i < n; ++i) q[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
    // One element more than the kernel may write. Results lie within ±63.5 at a scale of 0.5, so
    // -99 cannot be mistaken for one.
    std::vector<float> out(n + 1, -99.0f);
    kernels::dequantizeInt8(q.data(), n, 0.5f, out.data());
    // Exact equality is fair here, since halving an int8 value loses nothing in a float.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<float>(q[i]) * 0.5f) << i;
    EXPECT_EQ(out[n], -99.0f) << "wrote past the end";
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, DequantizeInt8Test, ::testing::Values(1, 7, 8, 15, 16, 17, 33, 1024));

class DequantizeInt4Test : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DequantizeInt4Test, DecodesEveryNibbleWithItsGroupsScale) {
  for (const kernels::Isa isa : availableIsas()) {
    SCOPED_TRACE(static_cast<int>(isa));
    const IsaScope scope(isa);
    const std::size_t group = GetParam();
    // Four groups, one for each entry of scales below. The length is even, as two values share a
    // byte.
    const std::size_t in = group * 4;
    // Cycle through all sixteen codes in both nibble positions, so sign extension is checked for
    // -8 and 7 alike; each group gets its own power-of-two scale so the products are exact.
    std::vector<int> codes(in);
    // The step of 7 visits all sixteen codes in sixteen indices, but even indices then get only
    // even codes. Adding i / 16 shifts the next sixteen by one, which swaps the parity, so from 32
    // values on each code is seen in both nibble positions.
    for (std::size_t i = 0; i < in; ++i) codes[i] = static_cast<int>((i * 7 + i / 16) % 16) - 8;
    std::vector<std::uint8_t> packed(in / 2);
    for (std::size_t j = 0; j < in / 2; ++j) {
      // The first value of a pair goes into the low nibble. The first two codes, -8 and -1, become
      // 0x8 and 0xF, and the byte is 0xF8.
      packed[j] = static_cast<std::uint8_t>((codes[2 * j] & 0x0F) | ((codes[2 * j + 1] & 0x0F) << 4));
    }
    const std::vector<float> scales = {1.0f, 0.5f, 2.0f, 0.125f};
    std::vector<float> out(in);
    kernels::dequantizeInt4(packed.data(), in, scales.data(), group, out.data());
    for (std::size_t i = 0; i < in; ++i) {
      ASSERT_EQ(out[i], static_cast<float>(codes[i]) * scales[i / group]) << "value " << i << " of group " << group;
    }
  }
}

// 32 and 64 can take the vector paths; 2 and 6 always take the portable one.
INSTANTIATE_TEST_SUITE_P(GroupSizes, DequantizeInt4Test, ::testing::Values(2, 6, 32, 64));

class TransposeTest : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(TransposeTest, MovesEveryValueAndNothingElse) {
  const auto [rows, cols] = GetParam();
  // Different gaps on the two sides, so swapping the leading dimensions cannot pass unnoticed. For
  // 17 × 33, input rows are 36 apart and output rows 19.
  const std::size_t ldin = cols + 3, ldout = rows + 2;
  const auto in = randomVector(rows * ldin, 20);
  for (const kernels::Isa isa : availableIsas()) {
    SCOPED_TRACE(static_cast<int>(isa));
    const IsaScope scope(isa);
    std::vector<float> out(cols * ldout, -9.0f);
    kernels::transpose(in.data(), rows, cols, ldin, out.data(), ldout);
    for (std::size_t c = 0; c < cols; ++c) {
      // Covers the two gap elements after each output row, which must still hold -9.
      for (std::size_t r = 0; r < ldout; ++r) {
        ASSERT_EQ(out[c * ldout + r], r < rows ? in[r * ldin + c] : -9.0f) << "column " << c << " row " << r;
      }
    }
  }
}

// Whole 16×16 blocks, blocks with ragged edges on either side, and no whole block at all.
INSTANTIATE_TEST_SUITE_P(Shapes, TransposeTest,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{16, 16},
                                           std::pair<std::size_t, std::size_t>{32, 48},
                                           std::pair<std::size_t, std::size_t>{17, 33},
                                           std::pair<std::size_t, std::size_t>{35, 20},
                                           std::pair<std::size_t, std::size_t>{3, 5}));

struct PanelCase {
  // A rows × depth input is multiplied by a packed depth × cols matrix.
  std::size_t rows, depth, cols;
  float alpha, beta;
};

class PanelProductTest : public ::testing::TestWithParam<PanelCase> {};

// Row counts around the 12-row tile (full tiles, every remainder), partial and several panels,
// depths beyond one pass, and beta.
TEST_P(PanelProductTest, MatchesTheNaiveProductOnEveryKernelPath) {
  const PanelCase c = GetParam();
  const std::size_t width = kernels::kPanelWidth;
  const std::size_t panels = (c.cols + width - 1) / width;
  // Output rows are longer than whole panels, so if a kernel stored the unused columns of a
  // partial last panel, the write would land inside the row that is checked.
  const std::size_t ldx = c.depth + 3, ldc = panels * width + 5;
  const auto x = randomVector(c.rows * ldx, 31);
  // The unused columns of the last panel are filled with generated values too, not zeros. They
  // must have no effect on the output.
  const auto packed = randomVector(panels * c.depth * width, 32);
  const auto initial = randomVector(c.rows * ldc, 33);
  for (const kernels::Isa isa : availableIsas()) {
    SCOPED_TRACE(static_cast<int>(isa));
    const IsaScope scope(isa);
    std::vector<float> out = initial;
    kernels::panelProduct(x.data(), ldx, c.rows, c.depth, packed.data(), c.cols, c.alpha, c.beta, out.data(), ldc);
    for (std::size_t r = 0; r < c.rows; ++r) {
      for (std::size_t j = 0; j < ldc; ++j) {
        // Columns from cols onward keep their initial value, with neither alpha nor beta applied.
        double expected = initial[r * ldc + j];
        if (j < c.cols) {
          // Panels lie one after another, each depth × width floats stored row by row. Column j is
          // therefore in panel j / width at offset j % width, and its next element down is width
          // floats further on.
          const float* panel = packed.data() + (j / width) * c.depth * width + j % width;
          double sum = 0.0;
          for (std::size_t k = 0; k < c.depth; ++k) sum += double{x[r * ldx + k]} * panel[k * width];
          expected = c.alpha * sum + c.beta * initial[r * ldc + j];
        }
        ASSERT_NEAR(out[r * ldc + j], expected, 1e-5 * (1.0 + static_cast<double>(c.depth))) << r << "," << j;
      }
    }
  }
}

// 35 rows, for example, make two full tiles and a remainder of 11, while 24 rows leave no
// remainder.
INSTANTIATE_TEST_SUITE_P(Shapes, PanelProductTest,
                         ::testing::Values(PanelCase{1, 1, 32, 1.0f, 0.0f}, PanelCase{12, 64, 32, 1.0f, 0.0f},
                                           PanelCase{13, 50, 17, 0.5f, 1.0f}, PanelCase{35, 33, 16, 1.0f, 0.0f},
                                           PanelCase{7, 128, 1, -1.0f, 2.0f}, PanelCase{24, 300, 31, 1.0f, 1.0f},
                                           // several panels, the last one partial, and depth blocks
                                           PanelCase{30, 700, 70, 1.0f, 1.0f}, PanelCase{5, 513, 128, 2.0f, 0.0f}));

TEST(LayerNormTest, NormalisesEachRowWithTheBiasedVarianceAndAffineParameters) {
  // Rows are 7 apart but only 5 values long, so statistics taken over the whole stride would come
  // out wrong.
  const std::size_t rows = 3, dim = 5, ld = 7;
  auto x = randomVector(rows * ld, 4, 3.0f);
  x[2 * ld + 0] += 100.0f;  // a large offset must not spoil the variance
  const std::vector<float> gamma = {1.0f, 2.0f, 0.5f, -1.0f, 3.0f};
  const std::vector<float> beta = {0.0f, 0.1f, -0.2f, 0.3f, 1.0f};
  std::vector<float> out(rows * ld, 0.0f);
  kernels::layerNorm(x.data(), rows, dim, ld, gamma.data(), beta.data(), 1e-5f, out.data(), ld);
  for (std::size_t r = 0; r < rows; ++r) {
    double mean = 0.0, variance = 0.0;
    for (std::size_t i = 0; i < dim; ++i) mean += x[r * ld + i];
    mean /= dim;
    for (std::size_t i = 0; i < dim; ++i) variance += (x[r * ld + i] - mean) * (x[r * ld + i] - mean);
    // Divides by dim, not dim - 1, and epsilon is added under the square root below.
    variance /= dim;
    for (std::size_t i = 0; i < dim; ++i) {
      const double expected = (x[r * ld + i] - mean) / std::sqrt(variance + 1e-5) * gamma[i] + beta[i];
      EXPECT_NEAR(out[r * ld + i], expected, 1e-4) << r << "," << i;
    }
  }
}

// Activations are checked on every kernel path over lengths with vector tails, including inputs
// where a naive exp() would overflow.
TEST(ActivationTest, SiluGluReluAndSoftmaxMatchTheirDefinitions) {
  // 37 values leave a tail of 5 after vectors of either 8 or 16 floats.
  auto input = randomVector(37, 40, 12.0f);
  // SiLU needs exp(100) here if written directly, about 2.7e43 and beyond the float range. The
  // reference stays finite because it computes in double.
  input[0] = -100.0f;
  input[1] = 100.0f;
  input[2] = 0.0f;
  const auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (const kernels::Isa isa : availableIsas()) {
    SCOPED_TRACE(static_cast<int>(isa));
    const IsaScope scope(isa);

    std::vector<float> silu = input;
    kernels::silu(silu.data(), silu.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      const double expected = input[i] * sigmoid(input[i]);
      EXPECT_NEAR(silu[i], expected, 1e-6 * (1.0 + std::fabs(expected))) << "silu " << input[i];
    }

    std::vector<float> relu = input;
    kernels::relu(relu.data(), relu.size());
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_EQ(relu[i], std::max(input[i], 0.0f));

    // Two rows of width 2·17 (leading dimension 37): the first half gated by the second.
    std::vector<float> gated(2 * 20, -5.0f);
    // Each row uses 34 of its 37 values, 17 to be gated and 17 gates, and the last 3 must be
    // skipped.
    const std::vector<float> twoRows = randomVector(2 * 37, 41, 8.0f);
    kernels::glu(twoRows.data(), 2, 17, 37, gated.data(), 20);
    for (std::size_t r = 0; r < 2; ++r) {
      for (std::size_t c = 0; c < 17; ++c) {
        const double expected = twoRows[r * 37 + c] * sigmoid(twoRows[r * 37 + 17 + c]);
        EXPECT_NEAR(gated[r * 20 + c], expected, 1e-6 * (1.0 + std::fabs(expected))) << r << "," << c;
      }
      EXPECT_EQ(gated[r * 20 + 17], -5.0f) << "wrote past the row";
    }

    // Logits near 1000 overflow exp() unless the maximum is subtracted first.
    std::vector<float> logits = input;
    for (auto& v : logits) v += 1000.0f;
    kernels::softmax(logits.data(), logits.size());
    double total = 0.0;
    // Subtracting 100 here and in the numerator multiplies both by the same factor, which cancels,
    // just as the 1000 added to the logits does.
    for (float v : input) total += std::exp(double{v} - 100.0);
    for (std::size_t i = 0; i < input.size(); ++i) {
      const double expected = std::exp(double{input[i]} - 100.0) / total;
      // The tolerance is relative, so a share near 1 is held to about 1e-6. The 1e-30 term lets
      // shares too small for a float come out as zero.
      EXPECT_NEAR(logits[i], expected, 1e-6 * (expected + 1e-30)) << "softmax " << input[i];
    }
  }
}

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// The strided 3×3 convolution on every instruction set against the definition, on shapes where
// the last output column reads padding (odd widths), a single column or row, and rows that are a
// slice of wider ones; with and without ReLU.
TEST(Convolve3x3Stride2Test, EveryKernelSetMatchesTheDefinition) {
  struct Shape {
    std::size_t rows, cols, ld;
  };
  const Shape shapes[] = {{1, 1, 1}, {2, 3, 3}, {5, 17, 20}, {7, 33, 33}, {9, 64, 64}, {4, 128, 131}};
  const auto w = randomVector(9, 70);
  for (const Shape& s : shapes) {
    const auto in = randomVector(s.rows * s.ld, 71);
    // Halves each size and rounds up: 5 × 17 gives 3 × 9, and 64 columns give 32.
    const std::size_t outRows = (s.rows - 1) / 2 + 1, outCols = (s.cols - 1) / 2 + 1;
    for (const bool relu : {false, true}) {
      for (const kernels::Isa isa : availableIsas()) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + (relu ? " relu" : "") + " isa " +
                     std::to_string(static_cast<int>(isa)));
        const IsaScope scope(isa);
        std::vector<float> out(outRows * outCols, -5.0f);
        if (!kernels::convolve3x3Stride2(in.data(), s.rows, s.cols, s.ld, w.data(), 0.25f, relu, out.data())) {
          continue;  // no vector path on this set: the caller's loop is the encoder tests' business
        }
        // The same from the input split by column parity, in two ranges of output rows whose
        // planes start where the range's first row reads.
        std::vector<float> planes(s.rows * 3 * kernels::stride2PlaneWidth(s.cols), -3.0f);
        std::vector<float> fromPlanes(outRows * outCols, -5.0f);
        ASSERT_TRUE(kernels::deinterleaveStride2(in.data(), s.rows, s.cols, s.ld, planes.data()));
        // Output row i reads input rows 2i - 1 to 2i + 1. With 9 input rows there are 5 output
        // rows, split is 2 and the second range first reads row 3. A split of 0 is handled apart,
        // as 2 * split - 1 would wrap around in an unsigned type; the first call then covers no
        // rows.
        const std::size_t split = outRows / 2, planeFirst = split == 0 ? 0 : 2 * split - 1;
        ASSERT_TRUE(kernels::convolve3x3Stride2Planes(planes.data(), 0, s.rows, s.cols, w.data(), 0.25f, relu, 0, split,
                                                      fromPlanes.data()));
        // The plane pointer is moved on by planeFirst rows, and planeFirst is passed as well to
        // say which input row it points at. The range is given as a first row and a count, and the
        // output pointer starts at that range's own first row.
        ASSERT_TRUE(kernels::convolve3x3Stride2Planes(
            planes.data() + planeFirst * 3 * kernels::stride2PlaneWidth(s.cols), planeFirst, s.rows, s.cols, w.data(),
            0.25f, relu, split, outRows - split, fromPlanes.data() + split * outCols));
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(fromPlanes[i], out[i], 1e-5) << "value " << i;
        for (std::size_t i = 0; i < outRows; ++i) {
          for (std::size_t j = 0; j < outCols; ++j) {
            // Starts from the bias, the same 0.25 that the kernels receive.
            double sum = 0.25;
            for (std::size_t a = 0; a < 3; ++a) {
              for (std::size_t b = 0; b < 3; ++b) {
                // The window is centred on input (2i, 2j), so the first output row and column
                // reach index -1, which needs a signed type. Positions outside the input count as
                // zero and are skipped: with 17 columns, output column 8 reads 15, 16 and the
                // missing 17.
                const long r = static_cast<long>(2 * i + a) - 1, c = static_cast<long>(2 * j + b) - 1;
                if (r < 0 || c < 0 || r >= static_cast<long>(s.rows) || c >= static_cast<long>(s.cols)) continue;
                sum += double{w[a * 3 + b]} * in[static_cast<std::size_t>(r) * s.ld + static_cast<std::size_t>(c)];
              }
            }
            // ReLU comes last, after the bias and the whole sum.
            if (relu) sum = std::max(sum, 0.0);
            ASSERT_NEAR(out[i * outCols + j], sum, 1e-5) << "output " << i << ", " << j;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace murmly
