// AVX-512 kernels; this file alone is compiled with -mavx512f -mavx512bw -mavx512dq -mavx512vl
// -mfma and its kernels are handed out only when the processor reports those extensions.

#include <immintrin.h>

#include <algorithm>

#include "platform/lm/QuantizedKernels.h"

namespace murmly::lm {
namespace {

// The 64 nibbles of one block as four vectors of 16 floats: low nibbles of bytes 0-15 and
// 16-31 (the even elements), then the high nibbles (the odd ones), matching PreparedInput.
inline void unpack(const std::uint8_t* block, __m512 q[4]) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
  q[0] = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_castsi256_si128(lo)));
  q[1] = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_extracti128_si256(lo, 1)));
  q[2] = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_castsi256_si128(hi)));
  q[3] = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_extracti128_si256(hi, 1)));
}

inline float horizontalSum(__m512 v) {
  const __m256 eight = _mm256_add_ps(_mm512_extractf32x8_ps(v, 0), _mm512_extractf32x8_ps(v, 1));
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
  const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
}

inline __m512 blockDot(const __m512 q[4], const float* x) {
  __m512 t = _mm512_mul_ps(q[0], _mm512_loadu_ps(x));
  t = _mm512_fmadd_ps(q[1], _mm512_loadu_ps(x + 16), t);
  t = _mm512_fmadd_ps(q[2], _mm512_loadu_ps(x + 32), t);
  return _mm512_fmadd_ps(q[3], _mm512_loadu_ps(x + 48), t);
}

void matVec(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t rowBegin, std::size_t rowEnd) {
  const std::size_t blocks = w.cols / 64;
  const std::size_t groups = w.groupsPerRow();
  const std::size_t blocksPerGroup = w.groupSize / 64;
  const float* sums = x.blockSums.data();
  for (std::size_t r = rowBegin; r < rowEnd; ++r) {
    const std::uint8_t* bytes = w.words + r * (w.cols / 2);
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    float biasTotal = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t g = r * groups + b / blocksPerGroup;
      const float scale = bf16ToFloat(w.scales + 2 * g);
      biasTotal += bf16ToFloat(w.biases + 2 * g) * sums[b];
      __m512 q[4];
      unpack(bytes + 32 * b, q);
      const __m512 dot = blockDot(q, x.block(0, b));
      if (b % 2 == 0) {
        acc0 = _mm512_fmadd_ps(dot, _mm512_set1_ps(scale), acc0);
      } else {
        acc1 = _mm512_fmadd_ps(dot, _mm512_set1_ps(scale), acc1);
      }
    }
    y[r] = horizontalSum(_mm512_add_ps(acc0, acc1)) + biasTotal;
  }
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
  __m512 acc[NT];
  for (int t = 0; t < NT; ++t) acc[t] = _mm512_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* xb0 = x.block(t0, b);
    const std::size_t g = r * groups + b / blocksPerGroup;
    const __m512 scale = _mm512_set1_ps(bf16ToFloat(w.scales + 2 * g));
    const __m512 bias = _mm512_set1_ps(bf16ToFloat(w.biases + 2 * g));
    __m512 q[4];
    unpack(bytes + 32 * b, q);
    for (auto& part : q) part = _mm512_fmadd_ps(part, scale, bias);
    for (int t = 0; t < NT; ++t) {
      const float* xb = xb0 + 64 * t;
      acc[t] = _mm512_fmadd_ps(q[0], _mm512_loadu_ps(xb), acc[t]);
      acc[t] = _mm512_fmadd_ps(q[1], _mm512_loadu_ps(xb + 16), acc[t]);
      acc[t] = _mm512_fmadd_ps(q[2], _mm512_loadu_ps(xb + 32), acc[t]);
      acc[t] = _mm512_fmadd_ps(q[3], _mm512_loadu_ps(xb + 48), acc[t]);
    }
  }
  for (int t = 0; t < NT; ++t) y[(t0 + t) * ldy + r] = horizontalSum(acc[t]);
}

void matMul(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t ldy, std::size_t rowBegin,
            std::size_t rowEnd) {
  constexpr std::size_t kTile = 16;
  // Rows in small chunks, so that a chunk's weights stay in cache while every token tile passes.
  constexpr std::size_t kRowChunk = 16;
  for (std::size_t chunk = rowBegin; chunk < rowEnd; chunk += kRowChunk) {
    const std::size_t chunkEnd = std::min(rowEnd, chunk + kRowChunk);
    std::size_t t0 = 0;
    for (; t0 + kTile <= x.tokens; t0 += kTile) {
      for (std::size_t r = chunk; r < chunkEnd; ++r) rowTile<kTile>(w, x, r, t0, y, ldy);
    }
    // The last tile's tokens in smaller tiles.
    for (const std::size_t rest : {std::size_t{8}, std::size_t{4}, std::size_t{2}, std::size_t{1}}) {
      if (x.tokens - t0 < rest) continue;
      for (std::size_t r = chunk; r < chunkEnd; ++r) {
        switch (rest) {
          case 8: rowTile<8>(w, x, r, t0, y, ldy); break;
          case 4: rowTile<4>(w, x, r, t0, y, ldy); break;
          case 2: rowTile<2>(w, x, r, t0, y, ldy); break;
          default: rowTile<1>(w, x, r, t0, y, ldy); break;
        }
      }
      t0 += rest;
    }
  }
}

const QuantizedKernels kAvx512{"avx512", matVec, matMul};

}  // namespace

const QuantizedKernels* avx512QuantizedKernels() {
  const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return supported ? &kAvx512 : nullptr;
}

}  // namespace murmly::lm
