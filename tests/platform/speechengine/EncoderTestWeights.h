#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// Random tensors and the model files' quantisation, written out plainly for the encoder tests.
namespace murmly::testing {

inline std::vector<float> randomVector(std::size_t n, std::uint32_t seed, float amplitude = 1.0f) {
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

inline Int8Weights quantizeInt8(const std::vector<float>& w, std::size_t out, std::size_t in) {
  Int8Weights result{std::vector<std::int8_t>(out * in), std::vector<float>(out)};
  for (std::size_t o = 0; o < out; ++o) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < in; ++i) peak = std::max(peak, std::fabs(w[o * in + i]));
    const float scale = peak == 0.0f ? 1.0f : peak / 127.0f;
    result.scales[o] = scale;
    for (std::size_t i = 0; i < in; ++i) {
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
  const std::size_t groups = in / group;
  Int4Weights result{std::vector<std::uint8_t>(out * in / 2), std::vector<float>(out * groups)};
  for (std::size_t o = 0; o < out; ++o) {
    for (std::size_t g = 0; g < groups; ++g) {
      float peak = 0.0f;
      for (std::size_t i = 0; i < group; ++i) peak = std::max(peak, std::fabs(w[o * in + g * group + i]));
      const float scale = peak == 0.0f ? 1.0f : peak / 7.0f;
      result.scales[o * groups + g] = scale;
      for (std::size_t i = 0; i < group; ++i) {
        const std::size_t index = o * in + g * group + i;
        const int q = static_cast<int>(std::clamp(roundHalfAway(w[index] / scale), -8.0f, 7.0f));
        const auto nibble = static_cast<std::uint8_t>(q & 0x0F);
        std::uint8_t& byte = result.packed[index / 2];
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
      const int q = nibble >= 8 ? static_cast<int>(nibble) - 16 : static_cast<int>(nibble);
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
      for (std::size_t l = 0; l < k; ++l) sum += static_cast<double>(a[i * lda + l]) * b[j * ldb + l];
      c[i * n + j] = sum;
    }
  }
  return c;
}

}  // namespace murmly::testing
