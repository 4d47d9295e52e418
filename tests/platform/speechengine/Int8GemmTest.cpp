// The integer product behind the quantised linear layers: exact against a plain integer sum on
// awkward shapes and at the edges of the byte ranges, the same bits from every kernel set and pool,
// and the same activation quantisation and product as the NumPy reference.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EncoderTestWeights.h"
#include "TinyModel.h"
#include "platform/compute/ThreadPool.h"
#include "platform/speechengine/Int8Gemm.h"
#include "platform/speechengine/QuantizedLinear.h"

namespace murmly {
namespace {

namespace gemm = kernels::int8gemm;

// Rows whose quantisation is exact: integer values in [low, low + 255] that reach both ends, so
// scale = 1 and q = x − low. With unit weight scales the product is then Σ x·w, an integer.
std::vector<float> integerRows(std::size_t rows, std::size_t in, int low, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> value(low, low + 255);
  std::vector<float> x(rows * in);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < in; ++k) x[r * in + k] = static_cast<float>(value(generator));
    x[r * in] = static_cast<float>(low);
    if (in > 1) x[r * in + in - 1] = static_cast<float>(low + 255);
  }
  return x;
}

std::vector<int> randomIntegers(std::size_t n, int low, int high, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> value(low, high);
  std::vector<int> v(n);
  for (auto& e : v) e = value(generator);
  return v;
}

// A weight of integers q (int8, or int4 in the model's nibble layout) with every scale 1.
struct IntegerWeight {
  std::vector<int> q;  // out × in
  std::vector<std::int8_t> int8;
  std::vector<std::uint8_t> nibbles;
  std::vector<float> scales;
  LinearWeightView view;
};

IntegerWeight integerWeight(WeightFormat format, std::size_t out, std::size_t in, std::size_t group,
                            std::vector<int> q) {
  IntegerWeight w;
  w.q = std::move(q);
  w.view.format = format;
  w.view.out = out;
  w.view.in = in;
  if (format == WeightFormat::Int8) {
    w.int8.assign(w.q.begin(), w.q.end());
    w.scales.assign(out, 1.0f);
    w.view.data = w.int8.data();
  } else {
    w.nibbles.assign(out * in / 2, 0);
    for (std::size_t i = 0; i < w.q.size(); ++i) {
      const auto bits = static_cast<std::uint8_t>(w.q[i] & 0x0F);
      w.nibbles[i / 2] = static_cast<std::uint8_t>(w.nibbles[i / 2] | (i % 2 == 0 ? bits : bits << 4));
    }
    w.scales.assign(out * (in / group), 1.0f);
    w.view.data = w.nibbles.data();
    w.view.groupSize = group;
  }
  w.view.scales = w.scales.data();
  return w;
}

std::vector<double> integerProduct(const std::vector<float>& x, const std::vector<int>& q, std::size_t rows,
                                   std::size_t in, std::size_t out) {
  std::vector<double> y(rows * out);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      std::int64_t sum = 0;
      for (std::size_t k = 0; k < in; ++k) sum += static_cast<std::int64_t>(x[r * in + k]) * q[o * in + k];
      y[r * out + o] = static_cast<double>(sum);
    }
  }
  return y;
}

struct ShapeCase {
  WeightFormat format;
  std::size_t rows, in, out, group;
  int low;  // activations in [low, low + 255]
  int weightLow, weightHigh;
  std::string name;
};

class Int8GemmShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Int8GemmShapeTest, EqualsThePlainIntegerSumOnEveryKernelSetAndPool) {
  const ShapeCase& c = GetParam();
  const auto x = integerRows(c.rows, c.in, c.low, 3);
  const IntegerWeight w =
      integerWeight(c.format, c.out, c.in, c.group, randomIntegers(c.out * c.in, c.weightLow, c.weightHigh, 4));
  const QuantizedLinear linear(w.view);
  ASSERT_TRUE(linear.integerProduct());
  const auto expected = integerProduct(x, w.q, c.rows, c.in, c.out);
  std::vector<float> first;
  for (const kernels::Isa isa : testing::availableIsas()) {
    const testing::IsaScope scope(isa);
    for (const std::size_t threads : {1u, 3u, 15u}) {
      SCOPED_TRACE(::testing::Message() << gemm::activeKernels().name << ", " << threads << " threads");
      ThreadPool pool(threads);
      std::vector<float> y(c.rows * c.out, -1.0f);
      linear.apply(x.data(), c.rows, c.in, y.data(), c.out, 1.0f, 0.0f, &pool);
      for (std::size_t i = 0; i < y.size(); ++i) {
        // Sums past 2^24 round once, in the conversion to float.
        ASSERT_EQ(y[i], static_cast<float>(expected[i])) << "row " << i / c.out << " column " << i % c.out;
      }
      if (first.empty()) first = y;
      ASSERT_EQ(y, first);
    }
  }
}

std::vector<ShapeCase> shapeCases() {
  using F = WeightFormat;
  return {
      {F::Int8, 1, 1, 1, 0, 0, -127, 127, "one_by_one"},
      {F::Int8, 1, 33, 17, 0, 0, -127, 127, "matrix_vector_odd_depth"},
      {F::Int8, 7, 3, 5, 0, -128, -127, 127, "depth_below_a_quad"},
      {F::Int8, 13, 65, 100, 0, -100, -127, 127, "nothing_a_multiple"},
      {F::Int8, 29, 130, 257, 0, 0, -127, 127, "rows_past_two_tiles"},
      {F::Int8, 64, 1024, 96, 0, -128, -128, 127, "encoder_depth"},
      // Rows in several blocks with a short last one, strips in groups and a partial group: the
      // units the threads take in chunks, which start and end inside a group.
      {F::Int8, 100, 200, 300, 0, -5, -127, 127, "row_blocks_and_groups"},
      // Long enough for blocks of one quantum of rows, several of them multiplied in one call.
      {F::Int8, 201, 72, 300, 0, -7, -127, 127, "long_input_row_quanta"},
      // Every activation byte at 255 or 0 against −128 or 127: each pair of products is ±65280,
      // past int16, which the AVX2 path must not saturate.
      {F::Int8, 9, 1000, 33, 0, 0, -128, -128, "saturation_negative"},
      {F::Int8, 9, 1000, 33, 0, -128, 127, 127, "saturation_positive"},
      {F::Int4, 1, 32, 1, 32, 0, -8, 7, "int4_one_group"},
      {F::Int4, 11, 96, 50, 32, -128, -8, 7, "int4_awkward"},
      {F::Int4, 37, 256, 80, 4, 0, -8, 7, "int4_group_of_four"},
      {F::Int4, 61, 128, 200, 32, -30, -8, 7, "int4_row_blocks_and_groups"},
      {F::Int4, 197, 64, 130, 32, -3, -8, 7, "int4_long_input_row_quanta"},
      {F::Int4, 8, 512, 19, 32, 0, -8, -8, "int4_saturation"},
  };
}

INSTANTIATE_TEST_SUITE_P(Shapes, Int8GemmShapeTest, ::testing::ValuesIn(shapeCases()),
                         [](const auto& test) { return test.param.name; });

// Non-integer data: scales and zero points come from the rows, the weights have real scales.
TEST(Int8GemmTest, EveryKernelSetGivesTheSameBitsOnRealData) {
  for (const WeightFormat format : {WeightFormat::Int8, WeightFormat::Int4}) {
    const std::size_t rows = 45, in = 320, out = 200;
    const auto floats = testing::randomVector(out * in, 5, 0.3f);
    const auto int8 = testing::quantizeInt8(floats, out, in);
    const auto int4 = testing::quantizeInt4(floats, out, in, 32);
    LinearWeightView view{format, out, in, nullptr, nullptr, 0};
    if (format == WeightFormat::Int8) {
      view.data = int8.q.data();
      view.scales = int8.scales.data();
    } else {
      view.data = int4.packed.data();
      view.scales = int4.scales.data();
      view.groupSize = 32;
    }
    const QuantizedLinear linear(view);
    auto x = testing::randomVector(rows * in, 6, 2.0f);
    for (std::size_t k = 0; k < in; ++k) x[3 * in + k] = 0.0f;                        // no range
    for (std::size_t k = 0; k < in; ++k) x[4 * in + k] = std::abs(x[4 * in + k]);    // zero point 0
    for (std::size_t k = 0; k < in; ++k) x[5 * in + k] = -std::abs(x[5 * in + k]);   // zero point 255
    const auto initial = testing::randomVector(rows * out, 7);
    std::vector<float> first;
    for (const kernels::Isa isa : testing::availableIsas()) {
      const testing::IsaScope scope(isa);
      SCOPED_TRACE(gemm::activeKernels().name);
      ThreadPool pool(4);
      std::vector<float> y = initial;
      linear.apply(x.data(), rows, in, y.data(), out, 0.5f, 0.25f, &pool);
      if (first.empty()) first = y;
      EXPECT_EQ(y, first);
    }
  }
}

// Values whose quotient by the row's scale lies on a half or within an ulp of one: every kernel set
// rounds each of them as the division does, half to even (a reciprocal, or another rounding mode,
// would round some of them one step apart).
TEST(Int8GemmTest, EveryKernelSetQuantisesValuesAtHalvesAsTheDivisionDoes) {
  const std::size_t in = 520;
  std::vector<float> x;
  std::size_t rows = 0;
  for (const float top : {255.0f * 0.0137f, 1.0f, 3.3333333f, 77.7f, 1e-30f, 1e30f, 0x1p-120f}) {
    for (const float low : {0.0f, -0.4f * top}) {
      const gemm::RowQuantization rq = gemm::rowQuantization(low, top);
      std::vector<float> row{low, top};
      for (int k = -128; row.size() < in; ++k) {
        const float half = (static_cast<float>(k) + 0.5f) * rq.scale;
        for (const float v : {half, std::nextafter(half, 0.0f), std::nextafter(half, 2.0f * half)}) {
          if (v >= low && v <= top && row.size() < in) row.push_back(v);
        }
        if (k > 400) row.push_back(0.0f);
      }
      x.insert(x.end(), row.begin(), row.end());
      ++rows;
    }
  }
  const std::size_t stride = gemm::activationStride(in);
  auto quantise = [&](const gemm::KernelSet& set) {
    std::vector<std::uint8_t> bytes(rows * stride);
    std::vector<float> scale(rows);
    std::vector<std::int32_t> zero(rows);
    set.quantize(x.data(), in, rows, in, bytes.data(), scale.data(), zero.data());
    return bytes;
  };
  const auto expected = quantise(gemm::portableKernels());
  for (const gemm::KernelSet* set : {gemm::avx2Kernels(), gemm::avx512VnniKernels()}) {
    if (set == nullptr) continue;
    SCOPED_TRACE(set->name);
    const auto bytes = quantise(*set);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::size_t row = i / stride, k = i % stride;
      ASSERT_EQ(bytes[i], expected[i]) << "row " << row << " value " << (k < in ? x[row * in + k] : 0.0f);
    }
  }
}

// Rows are quantised by whichever task needs them first while other tasks wait for them; callers
// sharing a pool (parallel encoder windows) each quantise their own rows. Every caller gets the
// one-thread result in every round.
TEST(Int8GemmTest, CallersSharingAPoolGetTheirOwnProducts) {
  const std::size_t rows = 83, in = 200, out = 150, callers = 3, rounds = 12;
  const auto floats = testing::randomVector(out * in, 12, 0.3f);
  const auto int8 = testing::quantizeInt8(floats, out, in);
  const QuantizedLinear linear(LinearWeightView{WeightFormat::Int8, out, in, int8.q.data(), int8.scales.data(), 0});
  std::vector<std::vector<float>> inputs, expected;
  for (std::size_t c = 0; c < callers; ++c) {
    inputs.push_back(testing::randomVector(rows * in, 13 + static_cast<std::uint32_t>(c), 2.0f));
    expected.emplace_back(rows * out);
    linear.apply(inputs[c].data(), rows, in, expected[c].data(), out, 1.0f, 0.0f, nullptr);
  }
  ThreadPool pool(4);
  std::vector<std::size_t> mismatches(callers, 0);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<float> y(rows * out);
      for (std::size_t round = 0; round < rounds; ++round) {
        linear.apply(inputs[c].data(), rows, in, y.data(), out, 1.0f, 0.0f, &pool);
        if (y != expected[c]) ++mismatches[c];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<std::size_t>(callers, 0));
}

// The engine's activation quantisation and product against the NumPy reference on the same
// float32 input: the same bytes, scales and zero points, and the product up to float rounding
// of the last scaling steps (the integer sums are exact on both sides).
TEST(Int8GemmTest, QuantisesAndMultipliesAsTheReference) {
  struct Case {
    WeightFormat format;
    std::size_t rows, in, out;
  };
  for (const Case c : {Case{WeightFormat::Int8, 23, 200, 70}, Case{WeightFormat::Int4, 17, 128, 40}}) {
    SCOPED_TRACE(c.format == WeightFormat::Int8 ? "int8" : "int4");
    const auto floats = testing::randomVector(c.out * c.in, 8, 0.3f);
    const auto int8 = testing::quantizeInt8(floats, c.out, c.in);
    const auto int4 = testing::quantizeInt4(floats, c.out, c.in, 32);
    auto x = testing::randomVector(c.rows * c.in, 9, 3.0f);
    for (std::size_t k = 0; k < c.in; ++k) x[k] = 1e-3f * std::abs(x[k]) + 0.5f;  // all positive
    for (std::size_t k = 0; k < c.in; ++k) x[c.in + k] = 0.0f;

    testing::TemporaryDirectory directory;
    testing::writeFloats(directory / "x.f32", x);
    LinearWeightView view{c.format, c.out, c.in, nullptr, nullptr, 0};
    if (c.format == WeightFormat::Int8) {
      testing::writeFile(directory / "w.bin", int8.q.data(), int8.q.size());
      testing::writeFloats(directory / "scale.f32", int8.scales);
      view.data = int8.q.data();
      view.scales = int8.scales.data();
    } else {
      testing::writeFile(directory / "w.bin", int4.packed.data(), int4.packed.size());
      testing::writeFloats(directory / "scale.f32", int4.scales);
      view.data = int4.packed.data();
      view.scales = int4.scales.data();
      view.groupSize = 32;
    }
    const auto command = std::string(testing::kPython) + " " +
                         testing::quoted(testing::referenceScript("quantized_linear.py")) + " " +
                         testing::quoted(directory.path()) + " " + std::to_string(c.rows) + " " +
                         std::to_string(c.in) + " " + std::to_string(c.out) + " " +
                         (c.format == WeightFormat::Int8 ? "int8" : "int4");
    ASSERT_EQ(testing::run(command), 0) << command;
    const auto referenceQ = testing::readFile(directory / "q.u8");
    const auto referenceScale = testing::readFloats(directory / "row_scale.f32");
    const auto zeroBytes = testing::readFile(directory / "zero.i32");
    const auto yBytes = testing::readFile(directory / "y.f64");
    ASSERT_EQ(referenceQ.size(), c.rows * c.in);
    ASSERT_EQ(yBytes.size(), c.rows * c.out * sizeof(double));
    std::vector<std::int32_t> referenceZero(c.rows);
    std::memcpy(referenceZero.data(), zeroBytes.data(), c.rows * sizeof(std::int32_t));
    std::vector<double> referenceY(c.rows * c.out);
    std::memcpy(referenceY.data(), yBytes.data(), yBytes.size());

    const QuantizedLinear linear(view);
    for (const kernels::Isa isa : testing::availableIsas()) {
      const testing::IsaScope scope(isa);
      SCOPED_TRACE(gemm::activeKernels().name);
      const std::size_t stride = gemm::activationStride(c.in);
      std::vector<std::uint8_t> q(c.rows * stride);
      std::vector<float> scale(c.rows);
      std::vector<std::int32_t> zero(c.rows);
      gemm::activeKernels().quantize(x.data(), c.in, c.rows, c.in, q.data(), scale.data(), zero.data());
      for (std::size_t r = 0; r < c.rows; ++r) {
        ASSERT_EQ(scale[r], referenceScale[r]) << "row " << r;
        ASSERT_EQ(zero[r], referenceZero[r]) << "row " << r;
        for (std::size_t k = 0; k < c.in; ++k) {
          ASSERT_EQ(q[r * stride + k], static_cast<std::uint8_t>(referenceQ[r * c.in + k])) << r << ", " << k;
        }
      }
      std::vector<float> y(c.rows * c.out);
      linear.apply(x.data(), c.rows, c.in, y.data(), c.out, 1.0f, 0.0f, nullptr);
      double largest = 0.0;
      for (const double v : referenceY) largest = std::max(largest, std::abs(v));
      for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], referenceY[i], 1e-6 * largest) << i;
    }
  }
}

}  // namespace
}  // namespace murmly
