// AVX2 kernels; this file alone is compiled with -mavx2 -mfma and its kernels are handed out
// only when the processor reports both.

#include <immintrin.h>

#include <algorithm>

#include "platform/lm/QuantizedKernels.h"

namespace murmly::lm {
namespace {

inline __m256 widen(__m128i bytes) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)); }

// The 64 nibbles of one block as eight vectors of 8 floats in PreparedInput's order: the low
// nibbles of bytes 0-31 (even elements), then the high nibbles (odd elements).
inline void unpack(const std::uint8_t* block, __m256 q[8]) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
  const __m128i parts[4] = {_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1),
                            _mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)};
  for (int p = 0; p < 4; ++p) {
    q[2 * p] = widen(parts[p]);
    q[2 * p + 1] = widen(_mm_srli_si128(parts[p], 8));
  }
}

inline float horizontalSum(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pair, _mm_movehdup_ps(pair)));
}

// One row against a tile of NT tokens: each block is dequantised once (scale * q + bias, in
// registers) and multiplied into every token's accumulator.
template <int NT>
void rowTile(const QuantizedMatrix& w, const PreparedInput& x, std::size_t r, std::size_t t0, float* y,
             std::size_t ldy) {
  const std::size_t blocks = w.cols / 64;
  const std::size_t groups = w.groupsPerRow();
  const std::size_t blocksPerGroup = w.groupSize / 64;
  const std::uint8_t* bytes = w.words + r * (w.cols / 2);
  __m256 acc[NT];
  for (int t = 0; t < NT; ++t) acc[t] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* xb0 = x.block(t0, b);
    const std::size_t g = r * groups + b / blocksPerGroup;
    const __m256 scale = _mm256_set1_ps(bf16ToFloat(w.scales + 2 * g));
    const __m256 bias = _mm256_set1_ps(bf16ToFloat(w.biases + 2 * g));
    __m256 q[8];
    unpack(bytes + 32 * b, q);
    for (auto& part : q) part = _mm256_fmadd_ps(part, scale, bias);
    for (int t = 0; t < NT; ++t) {
      const float* xb = xb0 + 64 * t;
      for (int i = 0; i < 8; ++i) acc[t] = _mm256_fmadd_ps(q[i], _mm256_loadu_ps(xb + 8 * i), acc[t]);
    }
  }
  for (int t = 0; t < NT; ++t) y[(t0 + t) * ldy + r] = horizontalSum(acc[t]);
}

void matVec(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t rowBegin, std::size_t rowEnd) {
  for (std::size_t r = rowBegin; r < rowEnd; ++r) rowTile<1>(w, x, r, 0, y, 0);
}

void matMul(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t ldy, std::size_t rowBegin,
            std::size_t rowEnd) {
  constexpr std::size_t kTile = 4;
  constexpr std::size_t kRowChunk = 16;
  for (std::size_t chunk = rowBegin; chunk < rowEnd; chunk += kRowChunk) {
    const std::size_t chunkEnd = std::min(rowEnd, chunk + kRowChunk);
    std::size_t t0 = 0;
    for (; t0 + kTile <= x.tokens; t0 += kTile) {
      for (std::size_t r = chunk; r < chunkEnd; ++r) rowTile<kTile>(w, x, r, t0, y, ldy);
    }
    for (; t0 < x.tokens; ++t0) {
      for (std::size_t r = chunk; r < chunkEnd; ++r) rowTile<1>(w, x, r, t0, y, ldy);
    }
  }
}

const QuantizedKernels kAvx2{"avx2", matVec, matMul};

}  // namespace

const QuantizedKernels* avx2QuantizedKernels() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kAvx2 : nullptr;
}

}  // namespace murmly::lm
