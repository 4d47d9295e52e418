/*
 * Supplies the encoder tests with reproducible random tensors, plain int8 and int4 quantisers with
 * their decoders, a reference matrix product and a way to pin the kernels to one instruction set.
 * TinyEncoderModel ties these together: its constructor draws the float tensors an EncoderConfig
 * calls for, and store() encodes them and wraps the result in a Weights object. Those Weights hold
 * pointers into the model, so the model must outlive them. Quantising also overwrites the model's
 * floats with the decoded values, which makes them the exact reference for what was stored.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/speechengine/EncoderConfig.h"
#include "platform/speechengine/Kernels.h"
#include "platform/speechengine/Weights.h"

// Random tensors and the model files' quantisation, written out plainly for the encoder tests.
namespace murmly::testing {

using murmly::EncoderConfig;
using murmly::EncoderQuantization;
using murmly::TensorDType;
using murmly::TensorQuantization;
using murmly::TensorView;
using murmly::Weights;

// Runs the dequantisation tests once per instruction set this processor has, so the portable
// fallback that other machines take is checked here too.
inline std::vector<kernels::Isa> availableIsas() {
  // The list is cumulative: an Avx512 processor yields all three sets, so its narrower code paths
  // are tested as well.
  std::vector<kernels::Isa> isas = {kernels::Isa::Portable};
  if (kernels::supportedIsa() != kernels::Isa::Portable) isas.push_back(kernels::Isa::Avx2);
  if (kernels::supportedIsa() == kernels::Isa::Avx512) isas.push_back(kernels::Isa::Avx512);
  return isas;
}

// Selects an instruction set for the kernels while it lives.
class IsaScope {
 public:
  explicit IsaScope(kernels::Isa isa) { kernels::selectIsa(isa); }
  // Goes back to supportedIsa(), not to the set selected before, so once an inner scope ends an
  // outer scope's choice no longer holds.
  ~IsaScope() { kernels::selectIsa(kernels::supportedIsa()); }
  // A copy's destructor would reset the selection while the original scope is still in use.
  IsaScope(const IsaScope&) = delete;
  IsaScope& operator=(const IsaScope&) = delete;
};

inline std::vector<float> randomVector(std::size_t n, std::uint32_t seed, float amplitude = 1.0f) {
  // A fresh generator per call makes the values depend on the arguments alone, not on which tests
  // ran before.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-amplitude, amplitude);
  std::vector<float> values(n);
  for (auto& v : values) v = distribution(generator);
  return values;
}

inline float roundHalfAway(float x) { return x < 0 ? -std::floor(-x + 0.5f) : std::floor(x + 0.5f); }

// Per-output-row symmetric int8: scale = max|row| / 127 (1 for a zero row).
struct Int8Weights {
  std::vector<std::int8_t> q;
  std::vector<float> scales;
};

// Rows are scaled independently. A row with peak 254 gets scale 2, so 5 becomes 2.5, is stored as
// 3 and decodes to 6, an error of half a step.
inline Int8Weights quantizeInt8(const std::vector<float>& w, std::size_t out, std::size_t in) {
  Int8Weights result{std::vector<std::int8_t>(out * in), std::vector<float>(out)};
  for (std::size_t o = 0; o < out; ++o) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < in; ++i) peak = std::max(peak, std::fabs(w[o * in + i]));
    // Without the special case a zero row would compute 0 / 0, and the NaN could not be converted
    // to an integer.
    const float scale = peak == 0.0f ? 1.0f : peak / 127.0f;
    result.scales[o] = scale;
    for (std::size_t i = 0; i < in; ++i) {
      // The range is symmetric, so -128 isn't produced. The clamp catches a quotient that rounding
      // pushed past 127.
      const float q = std::clamp(roundHalfAway(w[o * in + i] / scale), -127.0f, 127.0f);
      result.q[o * in + i] = static_cast<std::int8_t>(q);
    }
  }
  return result;
}

// Group-wise symmetric int4 along `in`, two values per byte (element 2j low nibble).
struct Int4Weights {
  std::vector<std::uint8_t> packed;
  std::vector<float> scales;
};

inline Int4Weights quantizeInt4(const std::vector<float>& w, std::size_t out, std::size_t in, std::size_t group) {
  // in must be a multiple of group, as elements after the last whole group would get no scale and
  // stay 0. It must also be even, so that each row starts on a byte boundary. With in = 64 and
  // group = 32 a row takes 32 bytes and 2 scales.
  const std::size_t groups = in / group;
  Int4Weights result{std::vector<std::uint8_t>(out * in / 2), std::vector<float>(out * groups)};
  for (std::size_t o = 0; o < out; ++o) {
    for (std::size_t g = 0; g < groups; ++g) {
      float peak = 0.0f;
      for (std::size_t i = 0; i < group; ++i) peak = std::max(peak, std::fabs(w[o * in + g * group + i]));
      // Dividing by 7 maps the peak to 7 or -7, so both signs fit the 4-bit range of -8 to 7.
      const float scale = peak == 0.0f ? 1.0f : peak / 7.0f;
      result.scales[o * groups + g] = scale;
      for (std::size_t i = 0; i < group; ++i) {
        const std::size_t index = o * in + g * group + i;
        const int q = static_cast<int>(std::clamp(roundHalfAway(w[index] / scale), -8.0f, 7.0f));
        // Keeps the low four bits of the two's complement value: -3 becomes 13.
        const auto nibble = static_cast<std::uint8_t>(q & 0x0F);
        std::uint8_t& byte = result.packed[index / 2];
        // Writes one half of the byte and keeps the other. With -3 at an even index and 5 at the
        // next, the byte ends as 0x5D.
        byte = static_cast<std::uint8_t>(index % 2 == 0 ? (byte & 0xF0) | nibble : (byte & 0x0F) | (nibble << 4));
      }
    }
  }
  return result;
}

inline std::vector<float> dequantized(const Int8Weights& w, std::size_t out, std::size_t in) {
  std::vector<float> result(out * in);
  for (std::size_t o = 0; o < out; ++o) {
    for (std::size_t i = 0; i < in; ++i) result[o * in + i] = static_cast<float>(w.q[o * in + i]) * w.scales[o];
  }
  return result;
}

inline std::vector<float> dequantized(const Int4Weights& w, std::size_t out, std::size_t in, std::size_t group) {
  std::vector<float> result(out * in);
  for (std::size_t o = 0; o < out; ++o) {
    for (std::size_t i = 0; i < in; ++i) {
      const std::size_t index = o * in + i;
      const unsigned byte = w.packed[index / 2];
      const unsigned nibble = index % 2 == 0 ? byte & 0x0Fu : byte >> 4;
      // Restores the sign: 8 to 15 stand for -8 to -1, so 13 gives -3 again.
      const int q = nibble >= 8 ? static_cast<int>(nibble) - 16 : static_cast<int>(nibble);
      // Each row has in / group scales. With in = 64 and group = 32, element 40 of row 1 uses
      // scale 1 * 2 + 1 = 3.
      result[index] = static_cast<float>(q) * w.scales[o * (in / group) + i / group];
    }
  }
  return result;
}

// C[m×n] = A[m×k]·B[n×k]ᵀ in double precision.
inline std::vector<double> naiveProductTransB(const float* a, std::size_t lda, const float* b, std::size_t ldb,
                                              std::size_t m, std::size_t n, std::size_t k) {
  std::vector<double> c(m * n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      // lda and ldb are the distances between row starts and may exceed k. The cast comes before
      // the multiplication, so the product itself is already taken in double.
      for (std::size_t l = 0; l < k; ++l) sum += static_cast<double>(a[i * lda + l]) * b[j * ldb + l];
      c[i * n + j] = sum;
    }
  }
  return c;
}

// A small encoder's tensors under their model-file names, built in memory: the float values each
// weight stands for, and a Weights object holding them in one stored form (float32, int8 or int4
// for the quantised set, float32 for the rest) as the loader would present them.
class TinyEncoderModel {
 public:
  TinyEncoderModel(const EncoderConfig& config, std::uint32_t seed) : config_(config) {
    // Each tensor takes the next seed, so the order of the add calls decides the values; inserting
    // a tensor changes all those added after it.
    std::uint32_t next = seed;
    auto add = [&](const std::string& name, std::vector<std::size_t> shape, float amplitude, float offset = 0.0f) {
      std::size_t n = 1;
      for (auto dim : shape) n *= dim;
      auto values = randomVector(n, next++, amplitude);
      for (auto& v : values) v += offset;
      floats_[name] = {std::move(shape), std::move(values)};
    };
    const std::size_t d = config.dModel, c = config.subsamplingConvChannels, ff = config.ffDim;
    // The three stride-2 convolutions leave nMels / 8 frequencies when nMels is a multiple of 8:
    // 32 bins leave 4, and 16 channels make 64 inputs.
    const std::size_t flat = c * (config.nMels / 8);
    // Shrinks the weights as the number of summed inputs grows. Uniform values of this amplitude
    // have variance 0.75 / fanIn, so activations stay at a similar size whatever the layer width.
    auto scaleFor = [](std::size_t fanIn) { return 1.5f / std::sqrt(static_cast<float>(fanIn)); };
    add("encoder.pre_encode.conv.0.weight", {c, 1, 3, 3}, scaleFor(9));
    add("encoder.pre_encode.conv.0.bias", {c}, 0.1f);
    for (int index : {2, 5}) {
      add("encoder.pre_encode.conv." + std::to_string(index) + ".weight", {c, 1, 3, 3}, scaleFor(9));
      add("encoder.pre_encode.conv." + std::to_string(index) + ".bias", {c}, 0.1f);
    }
    for (int index : {3, 6}) {
      add("encoder.pre_encode.conv." + std::to_string(index) + ".weight", {c, c, 1, 1}, scaleFor(c));
      add("encoder.pre_encode.conv." + std::to_string(index) + ".bias", {c}, 0.1f);
    }
    add("encoder.pre_encode.out.weight", {d, flat}, scaleFor(flat));
    add("encoder.pre_encode.out.bias", {d}, 0.1f);
    for (std::size_t layer = 0; layer < config.nLayers; ++layer) {
      const std::string p = "encoder.layers." + std::to_string(layer) + ".";
      for (const char* norm : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
        // Gains are centred on 1, from 0.8 to 1.2, so normalised values keep roughly their scale.
        add(p + norm + ".weight", {d}, 0.2f, 1.0f);
        add(p + norm + ".bias", {d}, 0.1f);
      }
      for (const char* ffn : {"feed_forward1", "feed_forward2"}) {
        add(p + ffn + ".linear1.weight", {ff, d}, scaleFor(d));
        add(p + ffn + ".linear2.weight", {d, ff}, scaleFor(ff));
      }
      for (const char* projection : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
        add(p + "self_attn." + projection + ".weight", {d, d}, scaleFor(d));
      }
      add(p + "self_attn.pos_bias_u", {config.nHeads, config.headDim()}, 0.3f);
      add(p + "self_attn.pos_bias_v", {config.nHeads, config.headDim()}, 0.3f);
      add(p + "conv.pointwise_conv1.weight", {2 * d, d, 1}, scaleFor(d));
      add(p + "conv.depthwise_conv.weight", {d, 1, config.convKernelSize}, scaleFor(config.convKernelSize));
      add(p + "conv.pointwise_conv2.weight", {d, d, 1}, scaleFor(d));
      add(p + "conv.batch_norm.weight", {d}, 0.2f, 1.0f);
      add(p + "conv.batch_norm.bias", {d}, 0.1f);
      add(p + "conv.batch_norm.running_mean", {d}, 0.2f);
      add(p + "conv.batch_norm.running_var", {d}, 0.4f, 1.0f);  // in [0.6, 1.4]
    }
  }

  const EncoderConfig& config() const { return config_; }

  // Whether the model files store this tensor quantised in the int8 and int4 encoders.
  static bool isQuantised(const std::string& name) {
    for (const char* suffix : {"linear1.weight", "linear2.weight", "linear_q.weight", "linear_k.weight",
                               "linear_v.weight", "linear_out.weight", "linear_pos.weight", "pointwise_conv1.weight",
                               "pointwise_conv2.weight", "pre_encode.out.weight"}) {
      const std::string s = suffix;
      // The length test must come first: for a shorter name the unsigned difference would wrap and
      // compare() would throw.
      if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
  }

  // The weights in the given form. The floats() afterwards are what the stored form decodes to
  // (dequantised values for the quantised set), so a float computation on them is the reference.
  Weights store(EncoderQuantization quantization) {
    std::map<std::string, TensorView, std::less<>> views;
    // Bound by reference because the quantising branches write the decoded values back into the
    // model.
    for (auto& [name, tensor] : floats_) {
      TensorView view;
      view.name = name;
      view.shape = tensor.shape;
      const std::size_t rows = tensor.shape[0];
      // Everything after the first dimension counts as columns, so a pointwise weight of shape
      // {128, 64, 1} is quantised as 128 rows of 64.
      const std::size_t cols = tensor.values.size() / rows;
      if (quantization == EncoderQuantization::int8 && isQuantised(name)) {
        auto& q = int8_.emplace_back(quantizeInt8(tensor.values, rows, cols));
        // Replaces the buffer that float views from an earlier store() point to, so a float32
        // store must come after a quantised one if both are to be used.
        tensor.values = dequantized(q, rows, cols);
        view.dtype = TensorDType::i8;
        view.data = q.q.data();
        view.byteSize = q.q.size();
        view.quantization = TensorQuantization::int8;
        view.scales = q.scales.data();
      } else if (quantization == EncoderQuantization::int4 && isQuantised(name)) {
        auto& q = int4_.emplace_back(quantizeInt4(tensor.values, rows, cols, config_.groupSize));
        tensor.values = dequantized(q, rows, cols, config_.groupSize);
        view.dtype = TensorDType::u8;
        // The shape describes the packed bytes, two values in each, so it has half as many columns
        // as the matrix. The int8 branch keeps the tensor's own shape.
        view.shape = {rows, cols / 2};
        view.data = q.packed.data();
        view.byteSize = q.packed.size();
        view.quantization = TensorQuantization::int4;
        view.scales = q.scales.data();
        view.groupSize = config_.groupSize;
      } else {
        view.dtype = TensorDType::f32;
        view.data = tensor.values.data();
        view.byteSize = tensor.values.size() * sizeof(float);
      }
      views.emplace(name, std::move(view));
    }
    return Weights("Encoder.mlmodelc", nullptr, std::move(views), {});
  }

  // The values of a tensor (dequantised once store() has quantised it).
  const std::vector<float>& floats(const std::string& name) const { return floats_.at(name).values; }
  // Changes made before store() go into the stored form. Afterwards they reach float32 views,
  // which share this buffer, but not the int8 or int4 codes already made.
  std::vector<float>& mutableFloats(const std::string& name) { return floats_.at(name).values; }

 private:
  struct Tensor {
    std::vector<std::size_t> shape;
    std::vector<float> values;
  };

  EncoderConfig config_;
  std::map<std::string, Tensor> floats_;
  // Appending to a deque leaves references to its elements valid, so codes and scales from earlier
  // tensors and earlier store() calls stay where their views expect them. A vector could move its
  // elements when it grows.
  std::deque<Int8Weights> int8_;  // deques: stored views point into them
  std::deque<Int4Weights> int4_;
};

}  // namespace murmly::testing
