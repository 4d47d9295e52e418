// AVX-512 kernels; this file alone is compiled with -mavx512f -mavx512bw -mavx512dq -mavx512vl
// -mavx512vnni -mfma and its kernels are handed out only when the processor reports those
// extensions.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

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

// --- Integer kernels (VNNI) ---

inline __m512 bf16x16(const std::uint8_t* p) {
  const __m256i bits = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

// acc += codes (unsigned) . four inputs at x (signed) broadcast to every lane. Written out so
// that the broadcast is the instruction's own memory operand (g++ otherwise issues a separate
// broadcast, and register copies around it, for every multiply-add).
inline void dotBroadcast(__m512i& acc, __m512i codes, const std::int8_t* x) {
  asm("vpdpbusd %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(codes), "m"(*reinterpret_cast<const std::int32_t*>(x)));
}

// One block's scale and bias applied to a row group's 16 integer dot products, in the order the
// header fixes, accumulated into acc.
inline __m512 applyBlock(__m512 acc, __m512i dot, const std::uint8_t* block, float inputScale, float inputSum) {
  const __m512 scale = bf16x16(block + PackedMatrix::kCodeBytes);
  const __m512 bias = bf16x16(block + PackedMatrix::kCodeBytes + 2 * PackedMatrix::kRows);
  const __m512 inner = _mm512_fmadd_ps(scale, _mm512_cvtepi32_ps(dot), _mm512_mul_ps(bias, _mm512_set1_ps(inputSum)));
  return _mm512_fmadd_ps(_mm512_set1_ps(inputScale), inner, acc);
}

// Row group g against the N consecutive tokens t0 ... of one token tile: the 64-byte code
// chunks are unpacked once and multiplied into every token's dot products.
template <int N>
void groupTile(const PackedMatrix& w, std::size_t g, const QuantizedInput& x, std::size_t t0, __m512 acc[N]) {
  const std::size_t blocks = w.blocks();
  const std::int8_t* in = x.block(t0, 0);
  const std::size_t stride = x.blockStride(t0);
  const float* scales = x.scales.data() + t0 * blocks;
  const float* sums = x.sums.data() + t0 * blocks;
  const __m512i mask = _mm512_set1_epi8(0x0F);
  for (int k = 0; k < N; ++k) acc[k] = _mm512_setzero_ps();
  const std::uint8_t* block = w.block(g, 0);
  for (std::size_t b = 0; b < blocks; ++b, block += PackedMatrix::kBlockBytes, in += stride) {
    __m512i dot[N];
    for (int k = 0; k < N; ++k) dot[k] = _mm512_setzero_si512();
    for (int c = 0; c < 8; ++c) {
      const __m512i v = _mm512_load_si512(block + 64 * c);
      const __m512i lo = _mm512_and_si512(v, mask);
      const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), mask);
      for (int k = 0; k < N; ++k) {
        dotBroadcast(dot[k], lo, in + 64 * k + 8 * c);
        dotBroadcast(dot[k], hi, in + 64 * k + 8 * c + 4);
      }
    }
    for (int k = 0; k < N; ++k) acc[k] = applyBlock(acc[k], dot[k], block, scales[k * blocks + b], sums[k * blocks + b]);
  }
}

inline __mmask16 rowMask(std::size_t g, std::size_t rowBegin, std::size_t rowEnd) {
  const std::size_t first = g * PackedMatrix::kRows;
  const std::size_t lo = rowBegin > first ? rowBegin - first : 0;
  const std::size_t hi = std::min(rowEnd - first, PackedMatrix::kRows);
  return static_cast<__mmask16>(((1u << hi) - 1) & ~((1u << lo) - 1));
}

template <int N>
void storeTile(const PackedMatrix& w, std::size_t g, const QuantizedInput& x, std::size_t t0, float* y, std::size_t ldy,
               __mmask16 mask) {
  __m512 acc[N];
  groupTile<N>(w, g, x, t0, acc);
  for (int k = 0; k < N; ++k) _mm512_mask_storeu_ps(y + (t0 + k) * ldy + g * PackedMatrix::kRows, mask, acc[k]);
}

void packedMatMul(const PackedMatrix& w, const QuantizedInput& x, float* y, std::size_t ldy, std::size_t rowBegin,
                  std::size_t rowEnd) {
  for (std::size_t tile = 0; tile < x.tokens; tile += QuantizedInput::kTile) {
    const std::size_t tileEnd = std::min(x.tokens, tile + QuantizedInput::kTile);
    for (std::size_t g = rowBegin / PackedMatrix::kRows; g * PackedMatrix::kRows < rowEnd; ++g) {
      const __mmask16 mask = rowMask(g, rowBegin, rowEnd);
      std::size_t t = tile;
      for (; t + 8 <= tileEnd; t += 8) storeTile<8>(w, g, x, t, y, ldy, mask);
      if (t + 4 <= tileEnd) {
        storeTile<4>(w, g, x, t, y, ldy, mask);
        t += 4;
      }
      if (t + 2 <= tileEnd) {
        storeTile<2>(w, g, x, t, y, ldy, mask);
        t += 2;
      }
      if (t < tileEnd) storeTile<1>(w, g, x, t, y, ldy, mask);
    }
  }
}

// One token: memory-bound, so the codes are prefetched a few blocks ahead, and each block's two
// halves go into separate dot products so that its 16 multiply-adds are not one chain.
void packedMatVec(const PackedMatrix& w, const QuantizedInput& x, float* y, std::size_t rowBegin, std::size_t rowEnd) {
  constexpr std::size_t kAhead = 8 * PackedMatrix::kBlockBytes;
  const std::size_t blocks = w.blocks();
  const __m512i mask = _mm512_set1_epi8(0x0F);
  for (std::size_t g = rowBegin / PackedMatrix::kRows; g * PackedMatrix::kRows < rowEnd; ++g) {
    __m512 acc = _mm512_setzero_ps();
    const std::uint8_t* block = w.block(g, 0);
    const std::int8_t* in = x.values.data();
    for (std::size_t b = 0; b < blocks; ++b, block += PackedMatrix::kBlockBytes, in += QuantizedInput::kBlock) {
      for (int line = 0; line < 9; ++line) _mm_prefetch(reinterpret_cast<const char*>(block + kAhead + 64 * line), _MM_HINT_T0);
      __m512i dotLo = _mm512_setzero_si512();
      __m512i dotHi = _mm512_setzero_si512();
      for (int c = 0; c < 8; ++c) {
        const __m512i v = _mm512_load_si512(block + 64 * c);
        dotBroadcast(dotLo, _mm512_and_si512(v, mask), in + 8 * c);
        dotBroadcast(dotHi, _mm512_and_si512(_mm512_srli_epi16(v, 4), mask), in + 8 * c + 4);
      }
      acc = applyBlock(acc, _mm512_add_epi32(dotLo, dotHi), block, x.scales[b], x.sums[b]);
    }
    _mm512_mask_storeu_ps(y + g * PackedMatrix::kRows, rowMask(g, rowBegin, rowEnd), acc);
  }
}

// The portable quantiser's arithmetic, 16 lanes at a time: the largest magnitude (exact), one
// division, products rounded to the nearest integer with ties to even (the default rounding of
// the conversion), and an exact integer sum.
void quantizeRow(const float* x, std::size_t blocks, std::int8_t* out, std::size_t outStride, float* scales,
                 float* sums) {
  for (std::size_t b = 0; b < blocks; ++b, out += outStride) {
    const float* in = x + b * QuantizedInput::kBlock;
    __m512 v[4];
    __m512 largest = _mm512_setzero_ps();
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm512_loadu_ps(in + 16 * i);
      largest = _mm512_max_ps(largest, _mm512_abs_ps(v[i]));
    }
    const float top = _mm512_reduce_max_ps(largest);
    const __m512 inverse = _mm512_set1_ps(top > 0 ? 127.0f / top : 0.0f);
    __m512i sum = _mm512_setzero_si512();
    for (int i = 0; i < 4; ++i) {
      const __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(v[i], inverse));
      sum = _mm512_add_epi32(sum, q);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm512_cvtepi32_epi8(q));
    }
    scales[b] = top / 127.0f;
    sums[b] = static_cast<float>(_mm512_reduce_add_epi32(sum));
  }
}

const QuantizedKernels kAvx512{"avx512", matVec, matMul, packedMatVec, packedMatMul, quantizeRow};

}  // namespace

const QuantizedKernels* avx512QuantizedKernels() {
  const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                         __builtin_cpu_supports("avx512vnni");
  return supported ? &kAvx512 : nullptr;
}

}  // namespace murmly::lm
