// Every sequence-kernel set against the portable one, bit for bit, on sizes that leave every
// kind of remainder (shorter than one vector, one lane over, odd tails) and on inputs that
// reach the ends of the gates' ranges.

#include "platform/lm/SequenceKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace murmly::lm {
namespace {

// With eight lanes, for example, 7 is all tail, 8 has no tail, 9 leaves one element, and 2053 =
// 256 * 8 + 5 is a long run with an odd tail.
constexpr std::size_t kSizes[] = {1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 128, 129, 256, 2053};

// The seed makes a failure repeat on the same build. The standard leaves the distribution's
// algorithm to the library, so values may differ between platforms; that does no harm, since both
// kernel sets get the same inputs. Callers add a different offset to the size for each input, so
// the inputs of one case are not copies of each other.
std::vector<float> randomValues(std::size_t n, std::uint32_t seed, float spread = 1.0f) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(n);
  for (auto& x : v) x = normal(random);
  return v;
}

// Gate inputs over the whole range the exponentials see, saturation included.
std::vector<float> gateValues(std::size_t n, std::uint32_t seed) {
  auto v = randomValues(n, seed, 4.0f);
  const float extremes[] = {0.0f, -0.0f, 88.0f, -88.0f, 100.0f, -100.0f, 1e-20f, -1e-20f, 30.0f, -30.0f};
  // Steps of 7 scatter the extremes over vector lanes and tail instead of filling the first lanes:
  // for n = 16 they land on 0, 7, 14, 5, 12, 3, 10, 1, 8 and 15.
  for (std::size_t i = 0; i < n && i < std::size(extremes); ++i) v[(i * 7) % n] = extremes[i];
  return v;
}

::testing::AssertionResult sameBits(const std::vector<float>& expected, const std::vector<float>& actual) {
  if (expected.size() != actual.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Comparing bytes is stricter than ==, which takes 0.0f and -0.0f as equal, and it also
    // accepts a NaN when both sides hold the same one.
    if (std::memcmp(&expected[i], &actual[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "element " << i << ": " << expected[i] << " vs " << actual[i];
    }
  }
  return ::testing::AssertionSuccess();
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// The parameter is a pointer to a kernel set, so the sets must stay alive until the tests have
// run.
class SequenceKernelsTest : public ::testing::TestWithParam<const SequenceKernels*> {
 protected:
  const SequenceKernels& reference = portableSequenceKernels();
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() can be used in a
  // member initializer.
  const SequenceKernels& kernels = *GetParam();
};

TEST_P(SequenceKernelsTest, NormsAndGatesMatchThePortableSet) {
  for (const std::size_t n : kSizes) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const auto x = randomValues(n, 1 + n, 3.0f);
    const auto weight = randomValues(n, 2 + n);
    const auto delta = randomValues(n, 3 + n);
    const auto gate = gateValues(n, 4 + n);
    // With an all-zero row the mean square vanishes and only the 1e-6 term keeps the scale finite.
    for (const bool zero : {false, true}) {
      const std::vector<float> in = zero ? std::vector<float>(n, 0.0f) : x;
      std::vector<float> expected(n), actual(n);
      reference.rmsNorm(in.data(), weight.data(), n, 1e-6, expected.data());
      kernels.rmsNorm(in.data(), weight.data(), n, 1e-6, actual.data());
      EXPECT_TRUE(sameBits(expected, actual)) << "rmsNorm";
    }
    for (const bool normed : {true, false}) {
      auto expectedX = x, actualX = x;
      // Both outputs start at -1, so with a null weight a set that writes a norm where the other
      // writes none shows up as a difference.
      std::vector<float> expected(n, -1.0f), actual(n, -1.0f);
      reference.addRmsNorm(expectedX.data(), delta.data(), normed ? weight.data() : nullptr, n, 1e-6,
                           expected.data());
      kernels.addRmsNorm(actualX.data(), delta.data(), normed ? weight.data() : nullptr, n, 1e-6, actual.data());
      EXPECT_TRUE(sameBits(expectedX, actualX)) << "addRmsNorm residual";
      EXPECT_TRUE(sameBits(expected, actual)) << "addRmsNorm norm";
    }
    {
      // This kernel works in place, so each set gets its own copy of x.
      auto expected = x, actual = x;
      reference.gatedRmsNorm(expected.data(), weight.data(), gate.data(), n, 1e-6);
      kernels.gatedRmsNorm(actual.data(), weight.data(), gate.data(), n, 1e-6);
      EXPECT_TRUE(sameBits(expected, actual)) << "gatedRmsNorm";
    }
    {
      // The first operand goes through SiLU and is overwritten with the product, so the extreme
      // gate values belong there; x is only the factor.
      auto expected = gate, actual = gate;
      reference.siluMul(expected.data(), x.data(), n);
      kernels.siluMul(actual.data(), x.data(), n);
      EXPECT_TRUE(sameBits(expected, actual)) << "siluMul";
    }
    // Float addition is not associative: a set that grouped the terms or the tail differently from
    // the portable one would round differently and fail here.
    EXPECT_TRUE(sameBits(reference.dot(x.data(), delta.data(), n), kernels.dot(x.data(), delta.data(), n))) << "dot";
  }
}

// The gates' exponential is computed in a few operations of each set's own; SiLU and the
// sigmoid stay within a few units in the last place of the exact values over the whole range
// a gate sees, saturation included.
TEST_P(SequenceKernelsTest, TheGatesStayCloseToExactOnes) {
  std::vector<float> x;
  // About 200 / 0.0123 = 16,260 points. The rounding that builds up in v does not matter, because
  // the exact values below are computed from the stored inputs.
  for (float v = -100.0f; v <= 100.0f; v += 0.0123f) x.push_back(v);
  const std::size_t n = x.size();
  auto silu = x;
  // A factor of one leaves the plain SiLU of x.
  kernels.siluMul(silu.data(), std::vector<float>(n, 1.0f).data(), n);
  std::vector<float> sigmoid(n);
  // Values of one, with a best score of 0 and a total of 1, leave nothing but the gate's sigmoid
  // in the output.
  kernels.finishHead(std::vector<float>(n, 1.0f).data(), AttentionPartial{0.0f, 1.0f}, x.data(), n, sigmoid.data());
  // Relative errors down to 1e-30; below that (inputs past -69) only the magnitude counts.
  const auto error = [](double value, double exact) {
    // At x = -100 the exact sigmoid is about 3.7e-44, so any result smaller than 1e-30 counts as
    // no error, and a larger one counts as 1, which fails the bounds below.
    return std::fabs(exact) < 1e-30 ? (std::fabs(value) < 1e-30 ? 0.0 : 1.0) : std::fabs(value - exact) / std::fabs(exact);
  };
  double worstSilu = 0, worstSigmoid = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Double precision is needed here: at x = -100 this is about 2.7e43, beyond the largest float
    // (about 3.4e38).
    const double e = std::exp(-static_cast<double>(x[i]));
    worstSilu = std::max(worstSilu, error(silu[i], x[i] / (1.0 + e)));
    worstSigmoid = std::max(worstSigmoid, error(sigmoid[i], 1.0 / (1.0 + e)));
  }
  EXPECT_LT(worstSilu, 3e-7);  // measured 1.3e-7, about one unit in the last place
  EXPECT_LT(worstSigmoid, 3e-7);
}

TEST_P(SequenceKernelsTest, RotaryAndConvolutionMatchThePortableSet) {
  // These are 1, 3, 8, 16, 32 and 33 rotated pairs, so both short runs and one pair left over
  // after full vectors occur.
  for (const std::size_t rotary : {2, 6, 16, 32, 64, 66}) {
    SCOPED_TRACE("rotary = " + std::to_string(rotary));
    // The five values past the rotary part are compared too, so a set that rotates or overwrites
    // them fails.
    const auto head = randomValues(rotary + 5, 7 + rotary);
    const auto angles = randomValues(rotary, 8 + rotary, 3.0f);
    std::vector<float> cosines(rotary / 2), sines(rotary / 2);
    for (std::size_t i = 0; i < rotary / 2; ++i) {
      cosines[i] = std::cos(angles[i]);
      sines[i] = std::sin(angles[i]);
    }
    auto expected = head, actual = head;
    reference.rope(expected.data(), rotary, cosines.data(), sines.data());
    kernels.rope(actual.data(), rotary, cosines.data(), sines.data());
    EXPECT_TRUE(sameBits(expected, actual));
  }
  for (const std::size_t width : kSizes) {
    SCOPED_TRACE("width = " + std::to_string(width));
    constexpr std::size_t kKernel = 4;
    const std::size_t stride = width + 5;  // the taps of a piece of wider rows
    const auto taps = randomValues(kKernel * stride, 9 + width);
    const auto inputs = randomValues(kKernel * width, 10 + width, 3.0f);
    const float* rows[kKernel];
    // The inputs are reached through row pointers and the taps by stride: for width 8 the input
    // rows start at 0, 8, 16 and 24, the tap rows at 0, 13, 26 and 39.
    for (std::size_t k = 0; k < kKernel; ++k) rows[k] = inputs.data() + k * width;
    std::vector<float> expected(width), actual(width);
    reference.convolveSilu(rows, taps.data(), stride, kKernel, width, expected.data());
    kernels.convolveSilu(rows, taps.data(), stride, kKernel, width, actual.data());
    EXPECT_TRUE(sameBits(expected, actual));
  }
}

// Follows one step of the recurrence in order: readState gives m and p, deltaOutput turns them
// into delta, and updateState writes delta into the state. Both sets are fed the reference's
// results at each stage, so a mismatch is reported at the stage that caused it and does not spread
// to the later ones.
TEST_P(SequenceKernelsTest, TheDeltaRuleMatchesThePortableSet) {
  for (const std::size_t rows : {1, 16, 32, 128}) {
    for (const std::size_t width : {1, 5, 16, 17, 43, 128}) {
      SCOPED_TRACE("rows = " + std::to_string(rows) + ", width = " + std::to_string(width));
      const std::size_t ld = width + 3;  // the state's columns are a slice of wider rows
      const auto state = randomValues(rows * ld, 11 + rows + width);
      const auto k = randomValues(rows, 12 + rows), q = randomValues(rows, 13 + rows);
      const auto nextK = randomValues(rows, 14 + rows), nextQ = randomValues(rows, 15 + rows);
      const auto v = randomValues(width, 16 + width);
      std::vector<float> m0(width), p0(width), m1(width), p1(width);
      reference.readState(state.data(), ld, rows, width, k.data(), q.data(), m0.data(), p0.data());
      kernels.readState(state.data(), ld, rows, width, k.data(), q.data(), m1.data(), p1.data());
      EXPECT_TRUE(sameBits(m0, m1)) << "readState m";
      EXPECT_TRUE(sameBits(p0, p1)) << "readState p";

      std::vector<float> delta0(width), o0(width), delta1(width), o1(width);
      reference.deltaOutput(v.data(), m0.data(), p0.data(), 0.7f, 0.93f, 0.4f, width, delta0.data(), o0.data());
      kernels.deltaOutput(v.data(), m0.data(), p0.data(), 0.7f, 0.93f, 0.4f, width, delta1.data(), o1.data());
      EXPECT_TRUE(sameBits(delta0, delta1)) << "deltaOutput delta";
      EXPECT_TRUE(sameBits(o0, o1)) << "deltaOutput o";

      // updateState can also read the state for the next key and query in the same pass. Without
      // them the last four pointers are null, the next vectors stay zero on both sides, and the
      // state is what the comparison tests.
      for (const bool next : {true, false}) {
        auto s0 = state, s1 = state;
        std::vector<float> nm0(width), np0(width), nm1(width), np1(width);
        reference.updateState(s0.data(), ld, rows, width, 0.93f, k.data(), delta0.data(), next ? nextK.data() : nullptr,
                              next ? nextQ.data() : nullptr, next ? nm0.data() : nullptr, next ? np0.data() : nullptr);
        kernels.updateState(s1.data(), ld, rows, width, 0.93f, k.data(), delta0.data(), next ? nextK.data() : nullptr,
                            next ? nextQ.data() : nullptr, next ? nm1.data() : nullptr, next ? np1.data() : nullptr);
        EXPECT_TRUE(sameBits(s0, s1)) << "updateState state";  // the padding columns untouched too
        EXPECT_TRUE(sameBits(nm0, nm1)) << "updateState next m";
        EXPECT_TRUE(sameBits(np0, np1)) << "updateState next p";
      }
    }
  }
}

TEST_P(SequenceKernelsTest, AttentionMatchesThePortableSet) {
  for (const std::size_t heads : {1, 2, 4, 5}) {
    for (const std::size_t d : {1, 16, 32, 40, 256}) {
      for (const std::size_t count : {1, 2, 3, 5, 17, 63, 64}) {
        SCOPED_TRACE("heads = " + std::to_string(heads) + ", d = " + std::to_string(d) +
                     ", count = " + std::to_string(count));
        // All three strides exceed d, so a set that takes rows as packed reads or writes the wrong
        // places. For d = 16 they are 33, 35 and 18.
        const std::size_t stride = 2 * d + 1, qStride = 2 * d + 3, outStride = d + 2;
        const auto queries = randomValues(heads * qStride, 21 + d, 2.0f);
        const auto keys = randomValues(count * stride, 22 + d + count, 2.0f);
        const auto values = randomValues(count * stride, 23 + d + count);
        // Dividing by the root of d keeps the spread of the scores from growing with d: the factor
        // is 0.25 for d = 16 and 0.0625 for d = 256.
        const float scale = 1.0f / std::sqrt(static_cast<float>(d));
        std::vector<float> scores0(heads * count), scores1(heads * count);
        // The fill value marks the two elements after each head's d outputs, so a write into that
        // gap by one set shows.
        std::vector<float> out0(heads * outStride, 5.0f), out1(heads * outStride, 5.0f);
        std::vector<AttentionPartial> p0(heads), p1(heads);
        reference.attendGroup(queries.data(), qStride, heads, keys.data(), values.data(), stride, count, d, scale,
                              scores0.data(), out0.data(), outStride, p0.data());
        kernels.attendGroup(queries.data(), qStride, heads, keys.data(), values.data(), stride, count, d, scale,
                            scores1.data(), out1.data(), outStride, p1.data());
        EXPECT_TRUE(sameBits(out0, out1)) << "attendGroup values";  // the gaps between heads untouched too
        for (std::size_t h = 0; h < heads; ++h) {
          EXPECT_TRUE(sameBits(p0[h].best, p1[h].best) && sameBits(p0[h].total, p1[h].total)) << "partial " << h;
          // One head alone gives the same bits as within its group.
          std::vector<float> scores(count), alone(d);
          AttentionPartial single;
          // Only the query moves with h; the keys and values are the group's. For d = 16, head 2
          // has its query at 2 * 35 = 70 and its group output at 2 * 18 = 36. Equal bits mean that
          // heads can be split into groups in any way without changing an answer.
          kernels.attendGroup(queries.data() + h * qStride, qStride, 1, keys.data(), values.data(), stride, count, d,
                              scale, scores.data(), alone.data(), d, &single);
          EXPECT_TRUE(sameBits(single.best, p1[h].best) && sameBits(single.total, p1[h].total)) << "head " << h;
          EXPECT_TRUE(sameBits(alone, std::vector<float>(out1.begin() + h * outStride,
                                                         out1.begin() + h * outStride + d)))
              << "head " << h;
        }
        // Merging and finishing handle the d values of one head, so running them for the
        // single-head case covers every d and count.
        if (heads != 1) continue;

        // Merge a second block into the first, both ways round (either may hold the larger score).
        const std::vector<float> first(out0.begin(), out0.begin() + d);
        const auto other = randomValues(d, 24 + d);
        // Subtracting 3 leaves the first block with the larger best score; adding 2.5 gives it to
        // the second block.
        for (const float otherBest : {p0[0].best - 3.0f, p0[0].best + 2.5f}) {
          const AttentionPartial block{otherBest, 1.7f};
          AttentionPartial r0, r1;
          std::vector<float> merged0(d), merged1(d);
          // The accumulation starts from default-constructed partials and takes the first block,
          // then the other. From here each set goes on from its own partial and values, so a
          // difference in an early merge can also show up in the later checks.
          reference.mergePartial(r0, merged0.data(), p0[0], first.data(), d);
          kernels.mergePartial(r1, merged1.data(), p0[0], first.data(), d);
          reference.mergePartial(r0, merged0.data(), block, other.data(), d);
          kernels.mergePartial(r1, merged1.data(), block, other.data(), d);
          EXPECT_TRUE(sameBits(r0.best, r1.best) && sameBits(r0.total, r1.total)) << "mergePartial partial";
          EXPECT_TRUE(sameBits(merged0, merged1)) << "mergePartial values";
          const auto gate = gateValues(d, 25 + d);
          // finishHead is run with a gate row, whose extremes drive the sigmoid into saturation,
          // and with a null gate.
          for (const bool gated : {true, false}) {
            std::vector<float> dst0(d), dst1(d);
            reference.finishHead(merged0.data(), r0, gated ? gate.data() : nullptr, d, dst0.data());
            kernels.finishHead(merged1.data(), r1, gated ? gate.data() : nullptr, d, dst1.data());
            EXPECT_TRUE(sameBits(dst0, dst1)) << "finishHead";
          }
        }
      }
    }
  }
}

// GoogleTest makes this part of the test's name, so the sets' names must be unique and consist of
// letters, digits and underscores.
std::string setName(const ::testing::TestParamInfo<const SequenceKernels*>& info) { return info.param->name; }

// Only the sets that availableSequenceKernels() returns in this run are compared; a set it does
// not list gets no coverage from a passing run.
INSTANTIATE_TEST_SUITE_P(Sets, SequenceKernelsTest, ::testing::ValuesIn(availableSequenceKernels()), setName);

}  // namespace
}  // namespace murmly::lm
