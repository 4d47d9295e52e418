/*
 * Runs the engine's Encoder on small random models and compares it with references the tests can
 * compute for themselves. The float encoder is held against NaiveEncoder, stage by stage through
 * an EncoderTrace; the int8 and int4 encoders are held against the float encoder running on their
 * dequantised weights. Further tests cover equal results across thread pools and concurrent
 * callers, empty and short input, and load errors. TinyEncoderModel owns the tensor values that
 * the Weights views, the encoders and NaiveEncoder read, so each test keeps the model alive to its
 * end and calls store() before it reads the values as a reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/speechengine/Encoder.h"
#include "platform/speechengine/EncoderTestWeights.h"
#include "platform/speechengine/ModelLoadError.h"
#include "platform/compute/ThreadPool.h"

namespace murmly {
namespace {

using testing::TinyEncoderModel;
using Matrix = std::vector<double>;

// A plain double-precision encoder written straight from the model's definition: NCHW
// convolutions with explicit padding, the literal pad-reshape "relative shift", an unfolded
// batch norm. It shares no code with the engine.
class NaiveEncoder {
 public:
  // Keeps a reference to the model and reads its floats at run time, so run() sees whatever values
  // the latest store() left there. The model has to outlive this object.
  explicit NaiveEncoder(const TinyEncoderModel& model) : model_(model), config_(model.config()) {}

  // Each stage is kept as well as the last, so a mismatch can be pinned to the subsampling or to
  // the first layer that deviates.
  struct Result {
    Matrix subsampling;
    std::vector<Matrix> layers;
  };

  // Needs at least one frame: with frames = 0 the unsigned h - 1 below would wrap. mel must hold
  // at least frames * nMels values, stored frame by frame.
  Result run(const std::vector<float>& mel, std::size_t frames) const {
    const std::size_t c = config_.subsamplingConvChannels;
    // [1][T][M] image.
    Matrix image(mel.begin(), mel.begin() + static_cast<std::ptrdiff_t>(frames * config_.nMels));
    std::size_t h = frames, w = config_.nMels;
    // Kernel 3, stride 2, padding 1 gives (h + 2 - 3) / 2 + 1 = (h - 1) / 2 + 1 rows, which is
    // what the updates of h and w after each strided convolution compute. Three of them take 9
    // frames to 5, 3 and 2, and 32 mel bins to 16, 8 and 4.
    Matrix a = conv2d(image, 1, h, w, "encoder.pre_encode.conv.0", c, 1, 3, 2, 1);
    h = (h - 1) / 2 + 1;
    w = (w - 1) / 2 + 1;
    relu(a);
    // With groups equal to the channel count each channel is filtered alone; the 1×1 convolution
    // after it mixes the channels. No activation sits between the two.
    a = conv2d(a, c, h, w, "encoder.pre_encode.conv.2", c, c, 3, 2, 1);
    h = (h - 1) / 2 + 1;
    w = (w - 1) / 2 + 1;
    a = conv2d(a, c, h, w, "encoder.pre_encode.conv.3", c, 1, 1, 1, 0);
    relu(a);
    a = conv2d(a, c, h, w, "encoder.pre_encode.conv.5", c, c, 3, 2, 1);
    h = (h - 1) / 2 + 1;
    w = (w - 1) / 2 + 1;
    a = conv2d(a, c, h, w, "encoder.pre_encode.conv.6", c, 1, 1, 1, 0);
    relu(a);
    const std::size_t t = h;
    // Turns [c][t][w] into one row per time step, channel by channel with the frequencies
    // innermost. The output projection's columns are in this order, so swapping ch and f would
    // pair its weights with the wrong inputs.
    Matrix flat(t * c * w);
    for (std::size_t ch = 0; ch < c; ++ch) {
      for (std::size_t i = 0; i < t; ++i) {
        for (std::size_t f = 0; f < w; ++f) flat[i * c * w + ch * w + f] = a[(ch * t + i) * w + f];
      }
    }
    Result result;
    Matrix x = linear(flat, t, "encoder.pre_encode.out.weight");
    addBias(x, t, floats("encoder.pre_encode.out.bias"));
    result.subsampling = x;

    const std::size_t d = config_.dModel;
    // One row per relative offset, from t - 1 down to -(t - 1); for t = 3 the rows stand for 2, 1,
    // 0, -1, -2. relShift relies on this descending order to line up offset i - j with query i and
    // key j.
    Matrix pe((2 * t - 1) * d);
    for (std::size_t k = 0; k < 2 * t - 1; ++k) {
      const double r = static_cast<double>(t) - 1.0 - static_cast<double>(k);
      for (std::size_t m = 0; m < d / 2; ++m) {
        const double omega = std::exp(-2.0 * static_cast<double>(m) * std::log(10000.0) / static_cast<double>(d));
        pe[k * d + 2 * m] = std::sin(r * omega);
        pe[k * d + 2 * m + 1] = std::cos(r * omega);
      }
    }
    for (std::size_t layer = 0; layer < config_.nLayers; ++layer) {
      const std::string p = "encoder.layers." + std::to_string(layer) + ".";
      // Each module reads a normalised copy of x and its result is added back to the unnormalised
      // x. The two feed-forward modules count half, attention and convolution fully.
      addScaled(x, feedForward(norm(x, t, p + "norm_feed_forward1"), t, p + "feed_forward1"), 0.5);
      addScaled(x, attention(norm(x, t, p + "norm_self_att"), t, pe, p + "self_attn."), 1.0);
      addScaled(x, convModule(norm(x, t, p + "norm_conv"), t, p + "conv."), 1.0);
      addScaled(x, feedForward(norm(x, t, p + "norm_feed_forward2"), t, p + "feed_forward2"), 0.5);
      // This norm replaces x instead of being added to it, and the stored layer output is the
      // value after it, which is also what the next layer starts from.
      x = norm(x, t, p + "norm_out");
      result.layers.push_back(x);
    }
    return result;
  }

 private:
  const std::vector<float>& floats(const std::string& name) const { return model_.floats(name); }

  static void relu(Matrix& m) {
    for (auto& v : m) v = std::max(v, 0.0);
  }
  static double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
  static void addScaled(Matrix& x, const Matrix& y, double s) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += s * y[i];
  }
  static void addBias(Matrix& x, std::size_t rows, const std::vector<float>& bias) {
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t i = 0; i < bias.size(); ++i) x[r * bias.size() + i] += bias[i];
    }
  }

  // in [cin][h][w] → [cout][h'][w'], weight [cout][cin/groups][k][k].
  Matrix conv2d(const Matrix& in, std::size_t cin, std::size_t h, std::size_t w, const std::string& name,
                std::size_t cout, std::size_t groups, std::size_t k, std::size_t stride, std::size_t pad) const {
    // Weights are flat in [cout][cin/groups][k][k] order. Both cin and cout must be divisible by
    // groups; the depthwise calls have cin = cout = groups, so perGroupIn and perGroupOut are 1
    // and output channel o reads only input channel o.
    const auto& weight = floats(name + ".weight");
    const auto& bias = floats(name + ".bias");
    const std::size_t oh = (h + 2 * pad - k) / stride + 1, ow = (w + 2 * pad - k) / stride + 1;
    const std::size_t perGroupIn = cin / groups, perGroupOut = cout / groups;
    Matrix out(cout * oh * ow);
    for (std::size_t o = 0; o < cout; ++o) {
      const std::size_t g = o / perGroupOut;
      for (std::size_t i = 0; i < oh; ++i) {
        for (std::size_t j = 0; j < ow; ++j) {
          double sum = bias[o];
          for (std::size_t ci = 0; ci < perGroupIn; ++ci) {
            for (std::size_t a = 0; a < k; ++a) {
              for (std::size_t b = 0; b < k; ++b) {
                // The subtraction is done in signed arithmetic because positions in the padding
                // are negative: i = 0, a = 0, pad = 1 gives y = -1. Skipping such positions is the
                // same as reading zeros there.
                const long y = static_cast<long>(i * stride + a) - static_cast<long>(pad);
                const long xx = static_cast<long>(j * stride + b) - static_cast<long>(pad);
                if (y < 0 || xx < 0 || y >= static_cast<long>(h) || xx >= static_cast<long>(w)) continue;
                const std::size_t input = g * perGroupIn + ci;
                sum += weight[((o * perGroupIn + ci) * k + a) * k + b] *
                       in[(input * h + static_cast<std::size_t>(y)) * w + static_cast<std::size_t>(xx)];
              }
            }
          }
          out[(o * oh + i) * ow + j] = sum;
        }
      }
    }
    return out;
  }

  // x [rows × in]·Wᵀ, W [out × in].
  Matrix linear(const Matrix& x, std::size_t rows, const std::string& name) const {
    const auto& weight = floats(name);
    // Both widths come from the data sizes, so rows must not be zero. The pointwise convolution
    // weights of shape [out, in, 1] fit as they are, since a kernel of 1 is a matrix product on
    // each row.
    const std::size_t in = x.size() / rows, out = weight.size() / in;
    Matrix y(rows * out, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t o = 0; o < out; ++o) {
        double sum = 0.0;
        for (std::size_t i = 0; i < in; ++i) sum += x[r * in + i] * weight[o * in + i];
        y[r * out + o] = sum;
      }
    }
    return y;
  }

  Matrix norm(const Matrix& x, std::size_t rows, const std::string& name) const {
    // Layer norm over the d values of each row separately. The variance divides by d, not d - 1,
    // and 1e-5 is added inside the square root, so a constant row yields beta instead of a
    // division by zero.
    const auto& gamma = floats(name + ".weight");
    const auto& beta = floats(name + ".bias");
    const std::size_t d = gamma.size();
    Matrix y(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
      double mean = 0.0, variance = 0.0;
      for (std::size_t i = 0; i < d; ++i) mean += x[r * d + i];
      mean /= static_cast<double>(d);
      for (std::size_t i = 0; i < d; ++i) variance += (x[r * d + i] - mean) * (x[r * d + i] - mean);
      variance /= static_cast<double>(d);
      for (std::size_t i = 0; i < d; ++i) {
        y[r * d + i] = (x[r * d + i] - mean) / std::sqrt(variance + 1e-5) * gamma[i] + beta[i];
      }
    }
    return y;
  }

  Matrix feedForward(const Matrix& x, std::size_t rows, const std::string& name) const {
    Matrix hidden = linear(x, rows, name + ".linear1.weight");
    // SiLU, v times sigmoid(v), between two projections that have no bias.
    for (auto& v : hidden) v = v * sigmoid(v);
    return linear(hidden, rows, name + ".linear2.weight");
  }

  // The literal relative shift: pad a zero column on the left of [t × 2t−1], view the t × 2t
  // values as 2t × t, drop the first row, view the rest as t × (2t−1), keep the first t columns.
  static Matrix relShift(const Matrix& bd, std::size_t t) {
    // For t = 2 the rows [a b c] and [d e f] are padded to 0 a b c 0 d e f. Without the first two
    // values this reads b c 0 d e f, as 2 × 3 it is [b c 0] and [d e f], and the first two columns
    // are [b c] and [d e]. In general entry (i, j) is bd[i][t - 1 - i + j], the column for offset
    // i - j.
    const std::size_t width = 2 * t - 1;
    Matrix padded(t * (width + 1), 0.0);
    for (std::size_t i = 0; i < t; ++i) {
      for (std::size_t j = 0; j < width; ++j) padded[i * (width + 1) + j + 1] = bd[i * width + j];
    }
    // Dropping the first row of the 2t × t view drops the first t values of the flat buffer.
    Matrix shifted(t * t);
    // The step from row to row is width, not t, because the remaining values are viewed as rows of
    // 2t - 1 of which only the first t are copied.
    for (std::size_t i = 0; i < t; ++i) {
      for (std::size_t j = 0; j < t; ++j) shifted[i * t + j] = padded[t + i * width + j];
    }
    return shifted;
  }

  Matrix attention(const Matrix& x, std::size_t t, const Matrix& pe, const std::string& p) const {
    // Head h owns columns h * dk to h * dk + dk - 1 of every projected row, so the heads can be
    // computed independently and write to separate parts of context.
    const std::size_t d = config_.dModel, heads = config_.nHeads, dk = d / heads;
    const Matrix q = linear(x, t, p + "linear_q.weight"), k = linear(x, t, p + "linear_k.weight");
    const Matrix v = linear(x, t, p + "linear_v.weight"), pos = linear(pe, 2 * t - 1, p + "linear_pos.weight");
    const auto& u = floats(p + "pos_bias_u");
    const auto& bv = floats(p + "pos_bias_v");
    Matrix context(t * d, 0.0);
    for (std::size_t h = 0; h < heads; ++h) {
      // ac scores query against key content, bd scores query against relative position. The two
      // use different learned offsets on the query, u and bv, so they can't be merged into one
      // product. bd has 2t - 1 columns until relShift cuts it to t × t.
      Matrix ac(t * t), bd(t * (2 * t - 1));
      for (std::size_t i = 0; i < t; ++i) {
        for (std::size_t j = 0; j < t; ++j) {
          double sum = 0.0;
          for (std::size_t c = 0; c < dk; ++c) sum += (q[i * d + h * dk + c] + u[h * dk + c]) * k[j * d + h * dk + c];
          ac[i * t + j] = sum;
        }
        for (std::size_t j = 0; j < 2 * t - 1; ++j) {
          double sum = 0.0;
          for (std::size_t c = 0; c < dk; ++c) {
            sum += (q[i * d + h * dk + c] + bv[h * dk + c]) * pos[j * d + h * dk + c];
          }
          bd[i * (2 * t - 1) + j] = sum;
        }
      }
      const Matrix shifted = relShift(bd, t);
      for (std::size_t i = 0; i < t; ++i) {
        std::vector<double> row(t);
        // Subtracting the row's peak makes the largest exponent 0, so exp can't overflow and total
        // is at least 1. The softmax is unchanged, as the common factor cancels in row[j] / total.
        double peak = -1e300, total = 0.0;
        for (std::size_t j = 0; j < t; ++j) {
          row[j] = (ac[i * t + j] + shifted[i * t + j]) / std::sqrt(static_cast<double>(dk));
          peak = std::max(peak, row[j]);
        }
        for (auto& s : row) total += (s = std::exp(s - peak));
        for (std::size_t j = 0; j < t; ++j) {
          for (std::size_t c = 0; c < dk; ++c) context[i * d + h * dk + c] += row[j] / total * v[j * d + h * dk + c];
        }
      }
    }
    return linear(context, t, p + "linear_out.weight");
  }

  Matrix convModule(const Matrix& x, std::size_t t, const std::string& p) const {
    // An odd kernel keeps the length: 9 taps with a padding of 4 on each side give t outputs for t
    // inputs.
    const std::size_t d = config_.dModel, kernel = config_.convKernelSize, pad = (kernel - 1) / 2;
    const Matrix expanded = linear(x, t, p + "pointwise_conv1.weight");
    Matrix gated(t * d);
    for (std::size_t i = 0; i < t; ++i) {
      for (std::size_t c = 0; c < d; ++c) {
        // GLU: the first d of the 2d expanded values are the signal, the second d pass through a
        // sigmoid and gate it channel by channel.
        gated[i * d + c] = expanded[i * 2 * d + c] * sigmoid(expanded[i * 2 * d + d + c]);
      }
    }
    const auto& dw = floats(p + "depthwise_conv.weight");
    const auto& gamma = floats(p + "batch_norm.weight");
    const auto& beta = floats(p + "batch_norm.bias");
    const auto& mean = floats(p + "batch_norm.running_mean");
    const auto& var = floats(p + "batch_norm.running_var");
    Matrix filtered(t * d);
    for (std::size_t i = 0; i < t; ++i) {
      for (std::size_t c = 0; c < d; ++c) {
        double sum = 0.0;
        for (std::size_t k = 0; k < kernel; ++k) {
          // The filter is centred on row i and taps that fall outside the sequence are dropped,
          // which equals zero padding. At i = 0 taps 0 to 3 of 9 are skipped.
          const long source = static_cast<long>(i + k) - static_cast<long>(pad);
          if (source < 0 || source >= static_cast<long>(t)) continue;
          sum += dw[c * kernel + k] * gated[static_cast<std::size_t>(source) * d + c];
        }
        // Batch norm in evaluation mode: the stored running mean and variance are used, so the
        // result for a row doesn't depend on the statistics of this input.
        const double normed = (sum - mean[c]) / std::sqrt(var[c] + 1e-5) * gamma[c] + beta[c];
        filtered[i * d + c] = normed * sigmoid(normed);
      }
    }
    return linear(filtered, t, p + "pointwise_conv2.weight");
  }

  const TinyEncoderModel& model_;
  EncoderConfig config_;
};

// The sizes have to fit each other: 64 divides into 2 heads of 32, the 32 mel bins are a multiple
// of 8 for the three halvings, and the quantised matrices have 64 or 256 input columns, both whole
// multiples of the int4 group of 32.
EncoderConfig tinyConfig(EncoderQuantization quantization = EncoderQuantization::float32) {
  EncoderConfig config;
  config.quantization = quantization;
  config.groupSize = 32;
  config.dModel = 64;
  config.nLayers = 2;
  config.nHeads = 2;
  config.ffDim = 256;
  config.convKernelSize = 9;
  config.subsamplingConvChannels = 16;
  config.nMels = 32;
  return config;
}

std::vector<float> randomMel(std::size_t frames, std::size_t mels, std::uint32_t seed) {
  return testing::randomVector(frames * mels, seed, 2.0f);
}

double maxAbs(const std::vector<float>& values) {
  double peak = 0.0;
  for (float v : values) peak = std::max(peak, static_cast<double>(std::fabs(v)));
  return peak;
}

// The largest difference relative to the reference tensor's largest magnitude.
double relativeError(const std::vector<float>& actual, const Matrix& expected) {
  // This check doesn't stop the function, so the loop runs over the shorter of the two lengths and
  // stays in bounds on a mismatch.
  EXPECT_EQ(actual.size(), expected.size());
  double peak = 0.0, error = 0.0;
  for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    peak = std::max(peak, std::fabs(expected[i]));
    error = std::max(error, std::fabs(actual[i] - expected[i]));
  }
  // An all-zero reference has no magnitude to divide by, so the absolute error is returned then.
  return peak == 0.0 ? error : error / peak;
}

// Frame counts around the stride-2 boundaries: 1 (one encoder frame), 8/9 (one vs two), odd and
// even lengths, and one long enough that attention spans several query blocks.
class EncoderAgainstNaiveTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EncoderAgainstNaiveTest, SubsamplingAndEveryLayerMatchAPlainDoublePrecisionEncoder) {
  const std::size_t frames = GetParam();
  TinyEncoderModel model(tinyConfig(), 100);
  // Storing as float32 leaves the model's values unchanged, so the engine and NaiveEncoder work
  // from identical numbers.
  const Weights weights = model.store(EncoderQuantization::float32);
  const Encoder encoder(model.config(), weights, std::make_shared<ThreadPool>(3));
  const auto mel = randomMel(frames, model.config().nMels, 7);

  EncoderTrace trace;
  const auto output = encoder.encode(mel, frames, &trace);
  const auto expected = NaiveEncoder(model).run(mel, frames);
  const std::size_t encoded = EncoderConfig::encodedLength(frames);
  ASSERT_EQ(output.size(), encoded * model.config().dModel);
  EXPECT_LT(relativeError(trace.subsampling, expected.subsampling), 1e-5);
  ASSERT_EQ(trace.layers.size(), model.config().nLayers);
  for (std::size_t layer = 0; layer < trace.layers.size(); ++layer) {
    EXPECT_LT(relativeError(trace.layers[layer], expected.layers[layer]), 1e-4) << "layer " << layer;
  }
  // Exact comparison on purpose: the returned output has to be the last layer's traced values, not
  // merely close to them.
  EXPECT_EQ(output, trace.layers.back());
}

// These give 1, 1, 2, 4 and 38 encoder frames; 301, for example, goes to 151, 76 and 38.
INSTANTIATE_TEST_SUITE_P(Frames, EncoderAgainstNaiveTest, ::testing::Values(1, 8, 9, 30, 301));

struct QuantisedCase {
  EncoderQuantization quantization;
  const char* name;
};

class QuantisedEncoderTest : public ::testing::TestWithParam<QuantisedCase> {};

// The quantised encoders compute the float encoder on the dequantised weights, up to the
// rounding of the activations to 8 bits per row in every linear layer (the integer product).
TEST_P(QuantisedEncoderTest, MatchesTheFloatEncoderOnTheDequantisedWeights) {
  const auto quantization = GetParam().quantization;
  TinyEncoderModel model(tinyConfig(quantization), 200);
  // The order of the two store() calls matters. The first replaces the model's floats with the
  // dequantised values, and the second hands out views of those. The other way round, the float
  // views would point at buffers that the quantising call then replaces.
  const Weights quantised = model.store(quantization);
  const Weights dequantised = model.store(EncoderQuantization::float32);
  auto pool = std::make_shared<ThreadPool>(4);
  const Encoder fast(tinyConfig(quantization), quantised, pool);
  const Encoder reference(tinyConfig(), dequantised, pool);
  const auto mel = randomMel(90, model.config().nMels, 8);
  const auto actual = fast.encode(mel, 90);
  const auto expected = reference.encode(mel, 90);
  ASSERT_EQ(actual.size(), expected.size());
  double error = 0.0;
  for (std::size_t i = 0; i < actual.size(); ++i) error = std::max(error, std::fabs(double{actual[i]} - expected[i]));
  // The bound is relative to the largest reference output, 3 percent of it, because the 8-bit
  // rounding of activations adds an error in each linear layer that no exact comparison would
  // pass.
  EXPECT_LT(error, 3e-2 * maxAbs(expected));
}

INSTANTIATE_TEST_SUITE_P(Formats, QuantisedEncoderTest,
                         ::testing::Values(QuantisedCase{EncoderQuantization::int8, "int8"},
                                           QuantisedCase{EncoderQuantization::int4, "int4"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(EncoderTest, GivesTheSameBitsOnAnyPoolAndFromConcurrentCallers) {
  TinyEncoderModel model(tinyConfig(EncoderQuantization::int8), 300);
  const Weights weights = model.store(EncoderQuantization::int8);
  const Encoder single(model.config(), weights, std::make_shared<ThreadPool>(1));
  const Encoder shared(model.config(), weights, std::make_shared<ThreadPool>(4));

  // actual gets its full size before the threads start, so each one assigns its own element and no
  // reallocation can move them.
  constexpr std::size_t kCallers = 4;
  std::vector<std::vector<float>> mels, expected, actual(kCallers);
  for (std::size_t i = 0; i < kCallers; ++i) {
    // The lengths 40, 57, 74 and 91 and the seeds differ per caller, so results mixed up between
    // concurrent calls would show as a wrong size or wrong values.
    mels.push_back(randomMel(40 + 17 * i, model.config().nMels, static_cast<std::uint32_t>(10 + i)));
    expected.push_back(single.encode(mels[i], 40 + 17 * i));
  }
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kCallers; ++i) {
    // i is captured by value because the loop changes it while the thread may still be starting.
    callers.emplace_back([&, i] { actual[i] = shared.encode(mels[i], 40 + 17 * i); });
  }
  for (auto& caller : callers) caller.join();
  for (std::size_t i = 0; i < kCallers; ++i) EXPECT_EQ(actual[i], expected[i]) << "caller " << i;
}

TEST(EncoderTest, ZeroFramesGiveAnEmptyAnswerAndShortInputIsRejected) {
  TinyEncoderModel model(tinyConfig(), 400);
  const Weights weights = model.store(EncoderQuantization::float32);
  const Encoder encoder(model.config(), weights, std::make_shared<ThreadPool>(2));
  EncoderTrace trace;
  EXPECT_TRUE(encoder.encode({}, 0, &trace).empty());
  EXPECT_TRUE(trace.layers.empty());
  // 95 values, one less than the 96 that 3 frames of 32 bins need.
  const std::vector<float> tooShort(model.config().nMels * 3 - 1);
  EXPECT_THROW(encoder.encode(tooShort, 3), std::invalid_argument);
}

TEST(EncoderTest, LoadFailsNamingAMissingTensorOrAnInvalidConfig) {
  TinyEncoderModel model(tinyConfig(), 500);
  const Weights complete = model.store(EncoderQuantization::float32);
  // A separate map, so erasing from it leaves complete whole for the config check at the end. The
  // views still point into the model's storage.
  std::map<std::string, TensorView, std::less<>> views = complete.all();
  views.erase("encoder.layers.1.conv.batch_norm.running_var");
  const Weights incomplete("Encoder.mlmodelc", nullptr, std::move(views), {});
  // A plain EXPECT_THROW would accept any message; catching by hand lets the test look for the
  // tensor's name. Another exception type isn't caught here and fails the test.
  try {
    const Encoder encoder(model.config(), incomplete, std::make_shared<ThreadPool>(1));
    FAIL() << "loaded without a tensor";
  } catch (const ModelLoadError& error) {
    EXPECT_NE(std::string(error.what()).find("encoder.layers.1.conv.batch_norm.running_var"), std::string::npos)
        << error.what();
  }
  EncoderConfig odd = model.config();
  // 64 channels don't divide into 3 heads. The full tensor set is passed, so a missing tensor
  // can't be what causes the error.
  odd.nHeads = 3;
  EXPECT_THROW(Encoder(odd, complete, std::make_shared<ThreadPool>(1)), ModelLoadError);
}

}  // namespace
}  // namespace murmly
