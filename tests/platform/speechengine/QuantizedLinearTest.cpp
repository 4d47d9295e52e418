#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/speechengine/EncoderTestWeights.h"
#include "platform/speechengine/Kernels.h"
#include "platform/speechengine/QuantizedLinear.h"
#include "platform/speechengine/ScratchBuffer.h"
#include "platform/compute/ThreadPool.h"

namespace murmly {
namespace {

using testing::randomVector;

// A linear layer in one stored form, with the float weight it stands for.
struct StoredLinear {
  std::vector<float> floats;  // the weight as stored (Float32) or dequantised
  testing::Int8Weights int8;
  testing::Int4Weights int4;
  LinearWeightView view;
};

StoredLinear makeLinear(WeightFormat format, std::size_t out, std::size_t in, std::size_t group, std::uint32_t seed) {
  StoredLinear s;
  auto w = randomVector(out * in, seed, 0.2f);
  // A zero row and, for int4, a zero group must come back as zeros (scale 1, q 0).
  std::fill_n(w.begin(), in, 0.0f);
  s.view.format = format;
  s.view.out = out;
  s.view.in = in;
  switch (format) {
    case WeightFormat::Float32:
      s.floats = w;
      s.view.data = s.floats.data();
      break;
    case WeightFormat::Int8:
      s.int8 = testing::quantizeInt8(w, out, in);
      s.floats = testing::dequantized(s.int8, out, in);
      s.view.data = s.int8.q.data();
      s.view.scales = s.int8.scales.data();
      break;
    case WeightFormat::Int4:
      s.int4 = testing::quantizeInt4(w, out, in, group);
      s.floats = testing::dequantized(s.int4, out, in, group);
      s.view.data = s.int4.packed.data();
      s.view.scales = s.int4.scales.data();
      s.view.groupSize = group;
      break;
  }
  return s;
}

struct LinearCase {
  WeightFormat format;
  std::size_t out, in, group, rows, threads;
};

std::string caseName(const ::testing::TestParamInfo<LinearCase>& info) {
  const LinearCase& c = info.param;
  const char* format = c.format == WeightFormat::Float32 ? "f32" : c.format == WeightFormat::Int8 ? "i8" : "i4";
  return std::string(format) + "_" + std::to_string(c.out) + "x" + std::to_string(c.in) + "_rows" +
         std::to_string(c.rows) + "_threads" + std::to_string(c.threads);
}

class QuantizedLinearTest : public ::testing::TestWithParam<LinearCase> {};

// The product must equal the float product with the dequantised weight: up to float rounding
// for float weights; for the integer product, up to the activations' rounding, at most half a
// quantisation step of the row (its range / 255) per input, times |w|.
TEST_P(QuantizedLinearTest, EqualsTheFloatProductWithTheDequantisedWeight) {
  const LinearCase c = GetParam();
  const StoredLinear stored = makeLinear(c.format, c.out, c.in, c.group, 11);
  const QuantizedLinear linear(stored.view);
  for (const kernels::Isa isa : testing::availableIsas()) {
    SCOPED_TRACE(static_cast<int>(isa));
    const testing::IsaScope scope(isa);

    std::vector<float> rowsOut(c.out * c.in);
    linear.dequantizeRows(0, c.out, rowsOut.data());
    ASSERT_EQ(rowsOut, stored.floats) << "dequantised rows differ from the layout's definition";

    // x is a column slice of a wider buffer and y is written into a wider buffer with a
    // pre-existing value, so the strides and beta are exercised too.
    const std::size_t ldx = c.in + 5, ldy = c.out + 3;
    const auto x = randomVector(c.rows * ldx, 12);
    const auto initial = randomVector(c.rows * ldy, 13);
    std::vector<float> y = initial;
    ThreadPool pool(c.threads);
    linear.apply(x.data(), c.rows, ldx, y.data(), ldy, 0.5f, 1.0f, &pool);

    const auto expected = testing::naiveProductTransB(x.data(), ldx, stored.floats.data(), c.in, c.rows, c.out, c.in);
    for (std::size_t r = 0; r < c.rows; ++r) {
      double step = 0.0;  // half a quantisation step of this row
      if (linear.integerProduct()) {
        float lowest = 0.0f, highest = 0.0f;
        for (std::size_t k = 0; k < c.in; ++k) {
          lowest = std::min(lowest, x[r * ldx + k]);
          highest = std::max(highest, x[r * ldx + k]);
        }
        step = 0.5 * (static_cast<double>(highest) - lowest) / 255.0;
      }
      for (std::size_t o = 0; o < ldy; ++o) {
        const std::size_t at = r * ldy + o;
        const double want = o < c.out ? 0.5 * expected[r * c.out + o] + initial[at] : initial[at];
        double bound = 2e-6 * static_cast<double>(c.in);
        if (o < c.out) {
          for (std::size_t k = 0; k < c.in; ++k) bound += 0.5 * step * std::abs(stored.floats[o * c.in + k]);
        }
        ASSERT_NEAR(y[at], want, bound) << "row " << r << " column " << o;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, QuantizedLinearTest,
                         ::testing::Values(LinearCase{WeightFormat::Float32, 48, 64, 0, 7, 3},
                                           LinearCase{WeightFormat::Int8, 1, 33, 0, 1, 1},
                                           LinearCase{WeightFormat::Int8, 100, 96, 0, 7,
                                                      3},  // out not a multiple of a panel
                                           LinearCase{WeightFormat::Int8, 256, 1024, 0, 64, 4},
                                           LinearCase{WeightFormat::Int4, 16, 32, 32, 1, 1},
                                           LinearCase{WeightFormat::Int4, 100, 96, 32, 9, 3},
                                           LinearCase{WeightFormat::Int4, 40, 12, 6, 5, 2},  // portable group size
                                           LinearCase{WeightFormat::Int4, 256, 1024, 32, 64, 4}),
                         caseName);

TEST(QuantizedLinearTest, MatchesWithAndWithoutAPool) {
  const StoredLinear stored = makeLinear(WeightFormat::Int4, 200, 256, 32, 21);
  const QuantizedLinear linear(stored.view);
  const auto x = randomVector(70 * 256, 22);
  for (const kernels::Isa isa : testing::availableIsas()) {
    SCOPED_TRACE(static_cast<int>(isa));
    const testing::IsaScope scope(isa);
    std::vector<float> alone(70 * 200), pooled(70 * 200);
    ThreadPool pool(5);
    linear.apply(x.data(), 70, 256, alone.data(), 200, 1.0f, 0.0f, nullptr);
    linear.apply(x.data(), 70, 256, pooled.data(), 200, 1.0f, 0.0f, &pool);
    // The AVX-512 panel kernels split rows only, so they agree bit for bit; the other paths go
    // through the BLAS, whose kernel choice (OPENBLAS_CORETYPE) may differ with the block shape.
    if (isa != kernels::Isa::Avx512) {
      for (std::size_t i = 0; i < alone.size(); ++i) {
        ASSERT_NEAR(alone[i], pooled[i], 1e-5f * (1.0f + std::abs(alone[i]))) << i;
      }
    } else {
      EXPECT_EQ(alone, pooled);
    }
  }
}

// Several products of one input in one join, the input quantised once in blocks of rows (as a
// norm pass writes it): each product must give exactly the bits apply() gives it alone, whatever
// its alpha, beta and epilogue.
TEST(QuantizedLinearTest, ABatchOnRowsQuantisedOnceGivesEachProductTheBitsOfApply) {
  constexpr std::size_t kRows = 37, kIn = 96;
  const std::size_t outs[] = {48, 100, 16};
  const auto x = randomVector(kRows * kIn, 31);
  for (const WeightFormat format : {WeightFormat::Float32, WeightFormat::Int8, WeightFormat::Int4}) {
    std::vector<StoredLinear> stored;
    std::vector<QuantizedLinear> linears;
    for (std::size_t i = 0; i < 3; ++i) stored.push_back(makeLinear(format, outs[i], kIn, 32, 40 + i));
    for (const StoredLinear& s : stored) linears.emplace_back(s.view);
    for (const kernels::Isa isa : testing::availableIsas()) {
      SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " isa " + std::to_string(static_cast<int>(isa)));
      const testing::IsaScope scope(isa);
      ThreadPool pool(3);
      ProductInput input;
      input.prepare(kRows, kIn, {&linears[0], &linears[1], &linears[2]});
      for (std::size_t begin = 0; begin < kRows; begin += 5) {
        const std::size_t end = std::min(kRows, begin + 5);
        input.write(begin, end, [&](float* out, std::size_t ld) {
          for (std::size_t r = begin; r < end; ++r) std::copy_n(x.data() + r * kIn, kIn, out + (r - begin) * ld);
        });
      }
      const float alphas[] = {1.0f, 0.5f, -2.0f}, betas[] = {0.0f, 1.0f, 0.0f};
      const Epilogue epilogues[] = {Epilogue::None, Epilogue::None, Epilogue::Silu};
      std::vector<std::vector<float>> alone, batched;
      std::vector<QuantizedLinear::Call> calls;
      for (std::size_t i = 0; i < 3; ++i) {
        const auto initial = randomVector(kRows * outs[i], 50 + i);
        alone.push_back(initial);
        batched.push_back(initial);
        linears[i].apply(x.data(), kRows, kIn, alone[i].data(), outs[i], alphas[i], betas[i], &pool, epilogues[i]);
      }
      for (std::size_t i = 0; i < 3; ++i) {
        calls.push_back(input.call(linears[i], batched[i].data(), outs[i], alphas[i], betas[i], epilogues[i]));
      }
      QuantizedLinear::applyBatch(calls, kRows, &pool);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(batched[i], alone[i]) << "product " << i;
    }
  }
}

TEST(QuantizedLinearTest, RejectsInconsistentViews) {
  const std::vector<float> floats(64 * 64);
  const std::vector<float> scales(64 * 2);
  struct Bad {
    const char* what;
    LinearWeightView view;
  };
  const Bad cases[] = {
      {"no data", {WeightFormat::Float32, 64, 64, nullptr, nullptr, 0}},
      {"empty", {WeightFormat::Float32, 0, 64, floats.data(), nullptr, 0}},
      {"int8 without scales", {WeightFormat::Int8, 64, 64, floats.data(), nullptr, 0}},
      {"int4 group 0", {WeightFormat::Int4, 64, 64, floats.data(), scales.data(), 0}},
      {"int4 odd group", {WeightFormat::Int4, 64, 64, floats.data(), scales.data(), 3}},
      {"int4 group not dividing in", {WeightFormat::Int4, 64, 64, floats.data(), scales.data(), 48}},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.what);
    EXPECT_THROW(QuantizedLinear{bad.view}, std::invalid_argument);
  }
}

}  // namespace
}  // namespace murmly
