#include "platform/speechengine/Kernels.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace murmly::kernels {

namespace {

int asInt(std::size_t value) { return static_cast<int>(value); }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Sign-extends a 4-bit two's complement value held in the low nibble.
int nibble(unsigned value) { return static_cast<int>(value & 0x0Fu) - static_cast<int>((value & 0x08u) << 1); }

void dequantizeInt4Portable(const std::uint8_t* packed, std::size_t in, const float* scales, std::size_t groupSize,
                            float* out) {
  for (std::size_t g = 0; g < in / groupSize; ++g) {
    const float scale = scales[g];
    const std::uint8_t* bytes = packed + g * groupSize / 2;
    float* dst = out + g * groupSize;
    for (std::size_t j = 0; j < groupSize / 2; ++j) {
      dst[2 * j] = static_cast<float>(nibble(bytes[j])) * scale;
      dst[2 * j + 1] = static_cast<float>(nibble(static_cast<unsigned>(bytes[j]) >> 4)) * scale;
    }
  }
}

// 16 packed bytes as 32 sign-extended int8 values in element order, in two registers.
struct NibblePair {
  __m128i first;
  __m128i second;
};

inline NibblePair unpackNibbles(const std::uint8_t* bytes16) {
  const __m128i lowMask = _mm_set1_epi8(0x0F);
  const __m128i signBit = _mm_set1_epi8(0x08);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes16));
  const __m128i lo = _mm_and_si128(bytes, lowMask);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), lowMask);
  // Interleaving puts element 2j (low nibble) before 2j+1; (v ^ 8) − 8 then sign-extends.
  return {_mm_sub_epi8(_mm_xor_si128(_mm_unpacklo_epi8(lo, hi), signBit), signBit),
          _mm_sub_epi8(_mm_xor_si128(_mm_unpackhi_epi8(lo, hi), signBit), signBit)};
}

// GCC 12's AVX-512 conversion intrinsics start from an "undefined" register that its own
// uninitialised-use analysis then reports; the warning is about the header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// 16 packed bytes (32 values, one scale) per step.
__attribute__((target("avx512f,avx512bw"))) void dequantizeInt4Avx512(const std::uint8_t* packed, std::size_t in,
                                                                      const float* scales, std::size_t groupSize,
                                                                      float* out) {
  for (std::size_t i = 0; i < in; i += 32) {
    const __m512 scale = _mm512_set1_ps(scales[i / groupSize]);
    const NibblePair values = unpackNibbles(packed + i / 2);
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(values.first)), scale));
    _mm512_storeu_ps(out + i + 16, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(values.second)), scale));
  }
}

__attribute__((target("avx2"))) void dequantizeInt4Avx2(const std::uint8_t* packed, std::size_t in, const float* scales,
                                                        std::size_t groupSize, float* out) {
  for (std::size_t i = 0; i < in; i += 32) {
    const __m256 scale = _mm256_set1_ps(scales[i / groupSize]);
    const NibblePair values = unpackNibbles(packed + i / 2);
    const __m128i first = values.first, second = values.second;
    const __m128i parts[4] = {first, _mm_srli_si128(first, 8), second, _mm_srli_si128(second, 8)};
    for (int p = 0; p < 4; ++p) {
      _mm256_storeu_ps(out + i + 8 * p, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(parts[p])), scale));
    }
  }
}

__attribute__((target("avx512f,avx512bw"))) void dequantizeInt8Avx512(const std::int8_t* q, std::size_t n, float scale,
                                                                      float* out) {
  const __m512 s = _mm512_set1_ps(scale);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes)), s));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(q[i]) * scale;
}

// One tile of the panel product: R rows of X against the 32 packed columns, the whole depth in
// registers (2R accumulators), then one masked write of C.
template <int R>
__attribute__((target("avx512f"))) void panelTile(const float* x, std::size_t ldx, std::size_t depth,
                                                  const float* panel, __mmask16 lowMask, __mmask16 highMask,
                                                  float alpha, float beta, float* c, std::size_t ldc) {
  __m512 low[R], high[R];
  for (int r = 0; r < R; ++r) {
    low[r] = _mm512_setzero_ps();
    high[r] = _mm512_setzero_ps();
  }
  for (std::size_t k = 0; k < depth; ++k) {
    const __m512 w0 = _mm512_loadu_ps(panel + k * kPanelWidth);
    const __m512 w1 = _mm512_loadu_ps(panel + k * kPanelWidth + 16);
    for (int r = 0; r < R; ++r) {
      const __m512 value = _mm512_set1_ps(x[static_cast<std::size_t>(r) * ldx + k]);
      low[r] = _mm512_fmadd_ps(value, w0, low[r]);
      high[r] = _mm512_fmadd_ps(value, w1, high[r]);
    }
  }
  const __m512 a = _mm512_set1_ps(alpha), b = _mm512_set1_ps(beta);
  for (int r = 0; r < R; ++r) {
    float* row = c + static_cast<std::size_t>(r) * ldc;
    __m512 first = _mm512_mul_ps(a, low[r]), second = _mm512_mul_ps(a, high[r]);
    if (beta != 0.0f) {
      first = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(lowMask, row), first);
      second = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(highMask, row + 16), second);
    }
    _mm512_mask_storeu_ps(row, lowMask, first);
    _mm512_mask_storeu_ps(row + 16, highMask, second);
  }
}

constexpr std::size_t kTileRows = 12;

// The remaining rows (fewer than a full tile, at most R): the tile of exactly that height.
template <int R>
__attribute__((target("avx512f"))) void tailTile(std::size_t rows, const float* x, std::size_t ldx, std::size_t depth,
                                                 const float* panel, __mmask16 lowMask, __mmask16 highMask, float alpha,
                                                 float beta, float* c, std::size_t ldc) {
  if (rows == R) return panelTile<R>(x, ldx, depth, panel, lowMask, highMask, alpha, beta, c, ldc);
  if constexpr (R > 1) tailTile<R - 1>(rows, x, ldx, depth, panel, lowMask, highMask, alpha, beta, c, ldc);
}

// Depth per pass: one pass's panel blocks stay in L1/L2 while every row tile goes over them, and
// a row tile's inputs stay in L1 while it goes over the panels.
constexpr std::size_t kDepthBlock = 256;

__attribute__((target("avx512f"))) void panelProductAvx512(const float* x, std::size_t ldx, std::size_t rows,
                                                           std::size_t depth, const float* panels, std::size_t cols,
                                                           float alpha, float beta, float* c, std::size_t ldc) {
  const std::size_t count = (cols + kPanelWidth - 1) / kPanelWidth;
  for (std::size_t k0 = 0; k0 < depth; k0 += kDepthBlock) {
    const std::size_t span = std::min(kDepthBlock, depth - k0);
    const float blockBeta = k0 == 0 ? beta : 1.0f;  // later passes add to the earlier ones
    for (std::size_t r = 0; r < rows; r += kTileRows) {
      const std::size_t tileRows = std::min(kTileRows, rows - r);
      for (std::size_t p = 0; p < count; ++p) {
        const unsigned valid = static_cast<unsigned>(std::min(kPanelWidth, cols - p * kPanelWidth));
        const auto lowMask = static_cast<__mmask16>(valid >= 16 ? 0xFFFFu : (1u << valid) - 1u);
        const auto highMask = static_cast<__mmask16>(valid <= 16   ? 0u
                                                     : valid >= 32 ? 0xFFFFu
                                                                   : (1u << (valid - 16)) - 1u);
        const float* xs = x + r * ldx + k0;
        const float* panel = panels + p * depth * kPanelWidth + k0 * kPanelWidth;
        float* cs = c + r * ldc + p * kPanelWidth;
        if (tileRows == kTileRows) {
          panelTile<kTileRows>(xs, ldx, span, panel, lowMask, highMask, alpha, blockBeta, cs, ldc);
        } else {
          tailTile<kTileRows - 1>(tileRows, xs, ldx, span, panel, lowMask, highMask, alpha, blockBeta, cs, ldc);
        }
      }
    }
  }
}

// e^x for floats, |relative error| < 2e-7: x = n·ln2 + r with |r| ≤ ln2/2, a degree-7 Taylor
// polynomial for e^r, then scaling by 2^n. Inputs are clamped to the range where e^x is a finite
// normal float.
__attribute__((target("avx512f"))) inline __m512 expAvx512(__m512 x) {
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3f)), _mm512_set1_ps(88.7f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);  // ln 2, split for exactness
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// 1/(1 + e^−x): the reciprocal's 14-bit estimate and one Newton step (relative error about
// 2^−27, below a float's rounding) instead of a division, which took as long as the rest of SiLU.
__attribute__((target("avx512f"))) inline __m512 sigmoidAvx512(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 d = _mm512_add_ps(one, expAvx512(_mm512_sub_ps(_mm512_setzero_ps(), x)));
  const __m512 r = _mm512_rcp14_ps(d);
  return _mm512_fmadd_ps(r, _mm512_fnmadd_ps(d, r, one), r);  // r + r·(1 − d·r)
}

__attribute__((target("avx512f"))) inline __mmask16 tailMask(std::size_t remaining) {
  return static_cast<__mmask16>(remaining >= 16 ? 0xFFFFu : (1u << remaining) - 1u);
}

__attribute__((target("avx512f"))) void siluAvx512(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 mask = tailMask(n - i);
    const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
    _mm512_mask_storeu_ps(x + i, mask, _mm512_mul_ps(v, sigmoidAvx512(v)));
  }
}

__attribute__((target("avx512f"))) void gluRowAvx512(const float* src, std::size_t d, float* dst) {
  for (std::size_t i = 0; i < d; i += 16) {
    const __mmask16 mask = tailMask(d - i);
    const __m512 a = _mm512_maskz_loadu_ps(mask, src + i), b = _mm512_maskz_loadu_ps(mask, src + d + i);
    _mm512_mask_storeu_ps(dst + i, mask, _mm512_mul_ps(a, sigmoidAvx512(b)));
  }
}

// The convolution module's middle pass (gluDepthwiseSilu), 64 channels at a time: the gated rows of
// the window go to a small buffer that stays in L1, then each output row sums its taps in registers.
__attribute__((target("avx512f"))) void gluDepthwiseSiluAvx512(const float* in, std::size_t ldin, std::size_t frames,
                                                               std::size_t d, const float* weights,
                                                               const float* bias, std::size_t kernel,
                                                               std::size_t firstRow, std::size_t rows, float* out,
                                                               std::size_t ldout) {
  constexpr std::size_t kChunk = 64;
  const std::size_t pad = (kernel - 1) / 2;
  const std::size_t windowFirst = firstRow > pad ? firstRow - pad : 0;
  const std::size_t windowEnd = std::min(frames, firstRow + rows + pad);
  thread_local std::vector<float> window;
  if (window.size() < (windowEnd - windowFirst) * kChunk) window.resize((windowEnd - windowFirst) * kChunk);
  float* gated = window.data();
  for (std::size_t c0 = 0; c0 < d; c0 += kChunk) {
    const std::size_t vectors = std::min(kChunk, d - c0) / 16;
    for (std::size_t s = windowFirst; s < windowEnd; ++s) {
      const float* row = in + s * ldin + c0;
      for (std::size_t v = 0; v < vectors; ++v) {
        const __m512 a = _mm512_loadu_ps(row + 16 * v), g = _mm512_loadu_ps(row + d + 16 * v);
        _mm512_storeu_ps(gated + (s - windowFirst) * kChunk + 16 * v, _mm512_mul_ps(a, sigmoidAvx512(g)));
      }
    }
    for (std::size_t t = firstRow; t < firstRow + rows; ++t) {
      __m512 acc[kChunk / 16];
      for (std::size_t v = 0; v < vectors; ++v) acc[v] = _mm512_loadu_ps(bias + c0 + 16 * v);
      // Taps whose input row falls into the zero padding are skipped.
      const std::size_t kFirst = t < pad ? pad - t : 0, kEnd = std::min(kernel, frames + pad - t);
      for (std::size_t k = kFirst; k < kEnd; ++k) {
        const float* tap = weights + k * d + c0;
        const float* source = gated + (t + k - pad - windowFirst) * kChunk;
        for (std::size_t v = 0; v < vectors; ++v) {
          acc[v] = _mm512_fmadd_ps(_mm512_loadu_ps(tap + 16 * v), _mm512_loadu_ps(source + 16 * v), acc[v]);
        }
      }
      float* target = out + (t - firstRow) * ldout + c0;
      for (std::size_t v = 0; v < vectors; ++v) {
        _mm512_storeu_ps(target + 16 * v, _mm512_mul_ps(acc[v], sigmoidAvx512(acc[v])));
      }
    }
  }
}

__attribute__((target("avx512f"))) void softmaxAvx512(float* x, std::size_t n) {
  __m512 peak = _mm512_set1_ps(-INFINITY);
  for (std::size_t i = 0; i < n; i += 16) {
    peak = _mm512_max_ps(peak, _mm512_mask_loadu_ps(_mm512_set1_ps(-INFINITY), tailMask(n - i), x + i));
  }
  const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(peak));
  __m512 sum = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 mask = tailMask(n - i);
    const __m512 e = expAvx512(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, x + i), top));
    _mm512_mask_storeu_ps(x + i, mask, e);
    sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(mask, e));
  }
  const __m512 inverse = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 mask = tailMask(n - i);
    _mm512_mask_storeu_ps(x + i, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, x + i), inverse));
  }
}

// One row of layerNorm(): the sums in double as the portable loop, 16 values per step, and the
// affine step in the same float operations (so the vector and scalar paths differ only where the
// double sums round differently, far below a float's precision).
__attribute__((target("avx512f"))) void layerNormRowAvx512(const float* row, std::size_t dim, const float* gamma,
                                                           const float* beta, float eps, float* dst) {
  __m512d sumLow = _mm512_setzero_pd(), sumHigh = _mm512_setzero_pd();
  for (std::size_t i = 0; i < dim; i += 16) {
    const __m512 v = _mm512_maskz_loadu_ps(tailMask(dim - i), row + i);
    sumLow = _mm512_add_pd(sumLow, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
    sumHigh = _mm512_add_pd(sumHigh, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
  }
  const float mean = static_cast<float>(_mm512_reduce_add_pd(_mm512_add_pd(sumLow, sumHigh)) / static_cast<double>(dim));
  const __m512 m = _mm512_set1_ps(mean);
  __m512d squaresLow = _mm512_setzero_pd(), squaresHigh = _mm512_setzero_pd();
  for (std::size_t i = 0; i < dim; i += 16) {
    const __mmask16 mask = tailMask(dim - i);
    const __m512 centred = _mm512_maskz_sub_ps(mask, _mm512_maskz_loadu_ps(mask, row + i), m);
    const __m512d low = _mm512_cvtps_pd(_mm512_castps512_ps256(centred));
    const __m512d high = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(centred), 1)));
    squaresLow = _mm512_add_pd(squaresLow, _mm512_mul_pd(low, low));
    squaresHigh = _mm512_add_pd(squaresHigh, _mm512_mul_pd(high, high));
  }
  const double squares = _mm512_reduce_add_pd(_mm512_add_pd(squaresLow, squaresHigh));
  const __m512 inverse = _mm512_set1_ps(static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(dim) + eps)));
  for (std::size_t i = 0; i < dim; i += 16) {
    const __mmask16 mask = tailMask(dim - i);
    const __m512 centred = _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, row + i), m);
    const __m512 scaled = _mm512_mul_ps(_mm512_mul_ps(centred, inverse), _mm512_maskz_loadu_ps(mask, gamma + i));
    _mm512_mask_storeu_ps(dst + i, mask, _mm512_add_ps(scaled, _mm512_maskz_loadu_ps(mask, beta + i)));
  }
}

// The inputs of output columns j .. j + 15 of a stride-2 row: s[2j − 1], s[2j] and s[2j + 1] for
// each, zero outside [0, cols). The even and odd inputs are picked out of two loads, and s[2j − 1]
// is the odd vector moved up one lane behind the previous block's last (previousOdd, carried from
// block to block, zero before the first).
struct Stride2Inputs {
  __m512 before, even, odd;
};
__attribute__((target("avx512f"))) inline Stride2Inputs stride2Inputs(const float* source, std::size_t cols,
                                                                      std::size_t j, __m512& previousOdd) {
  const __m512i evenIndex = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i oddIndex = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const std::size_t k = 2 * j;
  const __m512 low = _mm512_maskz_loadu_ps(k < cols ? tailMask(cols - k) : 0, source + k);
  const __m512 high = _mm512_maskz_loadu_ps(cols > k + 16 ? tailMask(cols - k - 16) : 0, source + k + 16);
  const __m512 even = _mm512_permutex2var_ps(low, evenIndex, high);
  const __m512 odd = _mm512_permutex2var_ps(low, oddIndex, high);
  const __m512 before =
      _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(odd), _mm512_castps_si512(previousOdd), 15));
  previousOdd = odd;
  return {before, even, odd};
}

// A row of the strided convolution: target[j] += w0·s[2j − 1] + w1·s[2j] + w2·s[2j + 1] for
// j < outCols, zero outside [0, cols).
__attribute__((target("avx512f"))) void convolveRowStride2Avx512(const float* source, std::size_t cols,
                                                                 std::size_t outCols, float w0, float w1, float w2,
                                                                 float* target) {
  const __m512 v0 = _mm512_set1_ps(w0), v1 = _mm512_set1_ps(w1), v2 = _mm512_set1_ps(w2);
  __m512 previousOdd = _mm512_setzero_ps();
  for (std::size_t j = 0; j < outCols; j += 16) {
    const auto [before, even, odd] = stride2Inputs(source, cols, j, previousOdd);
    const __mmask16 mask = tailMask(outCols - j);
    const __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(v0, before), _mm512_mul_ps(v1, even)),
                                     _mm512_mul_ps(v2, odd));
    _mm512_mask_storeu_ps(target + j, mask, _mm512_add_ps(_mm512_maskz_loadu_ps(mask, target + j), sum));
  }
}

__attribute__((target("avx512f"))) void convolve3x3Stride2Avx512(const float* in, std::size_t inFirst,
                                                                 std::size_t rows, std::size_t cols, std::size_t ld,
                                                                 const float* w, float bias, bool relu,
                                                                 std::size_t outFirst, std::size_t outCount,
                                                                 float* out) {
  const std::size_t outCols = (cols - 1) / 2 + 1;
  for (std::size_t i = outFirst; i < outFirst + outCount; ++i) {
    float* target = out + (i - outFirst) * outCols;
    std::fill(target, target + outCols, bias);
    for (std::size_t a = 0; a < 3; ++a) {
      if (2 * i + a < 1 || 2 * i + a - 1 >= rows) continue;
      convolveRowStride2Avx512(in + (2 * i + a - 1 - inFirst) * ld, cols, outCols, w[a * 3], w[a * 3 + 1],
                               w[a * 3 + 2], target);
    }
    if (relu) {
      for (std::size_t j = 0; j < outCols; j += 16) {
        const __mmask16 mask = tailMask(outCols - j);
        _mm512_mask_storeu_ps(target + j, mask, _mm512_max_ps(_mm512_maskz_loadu_ps(mask, target + j), _mm512_setzero_ps()));
      }
    }
  }
}

// Rows of a stride-2 convolution's input split by column parity (deinterleaveStride2): for each
// row, three runs of `width` floats holding columns 2j − 1, 2j and 2j + 1 for output column j, zero
// outside the row.
__attribute__((target("avx512f"))) void deinterleaveStride2Avx512(const float* in, std::size_t rows, std::size_t cols,
                                                                  std::size_t ld, std::size_t width, float* planes) {
  const std::size_t outCols = (cols - 1) / 2 + 1;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* source = in + r * ld;
    float* before = planes + r * 3 * width;
    float* even = before + width;
    float* odd = even + width;
    __m512 previousOdd = _mm512_setzero_ps();
    for (std::size_t j = 0; j < width; j += 16) {
      const auto [b, e, o] = stride2Inputs(source, cols, j, previousOdd);
      // Past the output columns everything is zero (the padding loads gave zeros except for the
      // column before, which belongs to no output).
      const __mmask16 valid = j < outCols ? tailMask(outCols - j) : 0;
      _mm512_storeu_ps(before + j, _mm512_maskz_mov_ps(valid, b));
      _mm512_storeu_ps(even + j, _mm512_maskz_mov_ps(valid, e));
      _mm512_storeu_ps(odd + j, _mm512_maskz_mov_ps(valid, o));
    }
  }
}

// The 3×3 stride-2 convolution from split rows: nine FMAs per 16 outputs, the sums in registers.
__attribute__((target("avx512f"))) void convolve3x3Stride2PlanesAvx512(const float* planes, std::size_t planeFirst,
                                                                       std::size_t rows, std::size_t cols,
                                                                       std::size_t width, const float* w, float bias,
                                                                       bool relu, std::size_t outFirst,
                                                                       std::size_t outCount, float* out) {
  const std::size_t outCols = (cols - 1) / 2 + 1;
  __m512 taps[9];
  for (int t = 0; t < 9; ++t) taps[t] = _mm512_set1_ps(w[t]);
  for (std::size_t i = outFirst; i < outFirst + outCount; ++i) {
    float* target = out + (i - outFirst) * outCols;
    for (std::size_t j = 0; j < outCols; j += 16) {
      __m512 acc = _mm512_set1_ps(bias);
      for (std::size_t a = 0; a < 3; ++a) {
        if (2 * i + a < 1 || 2 * i + a - 1 >= rows) continue;
        const float* row = planes + (2 * i + a - 1 - planeFirst) * 3 * width + j;
        acc = _mm512_fmadd_ps(taps[a * 3], _mm512_loadu_ps(row), acc);
        acc = _mm512_fmadd_ps(taps[a * 3 + 1], _mm512_loadu_ps(row + width), acc);
        acc = _mm512_fmadd_ps(taps[a * 3 + 2], _mm512_loadu_ps(row + 2 * width), acc);
      }
      if (relu) acc = _mm512_max_ps(acc, _mm512_setzero_ps());
      _mm512_mask_storeu_ps(target + j, tailMask(outCols - j), acc);
    }
  }
}

// Transposes 16×16 floats: in rows at `in` (leading dimension ldin) to out rows at `out` (ldout).
__attribute__((target("avx512f"))) inline void storeTransposed16x16(const __m512 (&r)[16], float* out,
                                                                    std::size_t ldout) {
  __m512 t[16], u[16], v[16];
  // Pairs of rows interleaved, then quadruples: u[4g + c] holds, in 128-bit lane L, rows
  // 4g … 4g+3 of column 4L + c.
  for (int m = 0; m < 8; ++m) {
    t[2 * m] = _mm512_unpacklo_ps(r[2 * m], r[2 * m + 1]);
    t[2 * m + 1] = _mm512_unpackhi_ps(r[2 * m], r[2 * m + 1]);
  }
  for (int g = 0; g < 4; ++g) {
    const __m512d a = _mm512_castps_pd(t[4 * g]), b = _mm512_castps_pd(t[4 * g + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * g + 2]), d = _mm512_castps_pd(t[4 * g + 3]);
    u[4 * g] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    u[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    u[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    u[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  // Gather the four lanes of each column.
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm512_shuffle_f32x4(u[i], u[4 + i], 0x88);
    v[4 + i] = _mm512_shuffle_f32x4(u[i], u[4 + i], 0xdd);
    v[8 + i] = _mm512_shuffle_f32x4(u[8 + i], u[12 + i], 0x88);
    v[12 + i] = _mm512_shuffle_f32x4(u[8 + i], u[12 + i], 0xdd);
  }
  for (int i = 0; i < 8; ++i) {
    _mm512_storeu_ps(out + static_cast<std::size_t>(i) * ldout, _mm512_shuffle_f32x4(v[i], v[8 + i], 0x88));
    _mm512_storeu_ps(out + static_cast<std::size_t>(8 + i) * ldout, _mm512_shuffle_f32x4(v[i], v[8 + i], 0xdd));
  }
}

// One head's relative-position attention for a block of query rows, the rows in the lanes of L
// vectors (16·L rows; RelativeAttentionBlock in Kernels.h). The scores of key j sit in L vectors (a
// column of the score block), so the softmax over the keys runs lane by lane without horizontal
// steps. Every product is a broadcast scalar times the block's L vectors: the content term
// broadcasts k_j[c]; the position term runs along diagonals (key d + l for lane l), whose
// relative position (firstRow − d) is the same in every lane, so it broadcasts one table entry,
// and the diagonals are moved back to their keys once per key; the value product broadcasts
// v_j[c] against the probabilities of key j. Each lane's sums run in the same order whatever L,
// so the block size changes no bit.
// Depth per pass of the broadcast loops: one pass's vectors and table rows stay in L1 across the
// tiles.
constexpr std::size_t kScoreDepth = 32;

// The lanes a tile multiplies: floats, or bf16 words.
template <bool Words>
struct TileLanes {
  using Type = __m512;
};
template <>
struct TileLanes<true> {
  using Type = __m512bh;
};

// out[t] (+)= Σ_{c ∈ [c0, c0 + depth)} scalar(t, c)·q[c] for t < J, with scalar(t, c) =
// scalars[t·tStride + c·cStride] and q[c] the 16·L lanes at queries + 16·L·c; passes after the
// first (c0 > 0) add to what `out` holds. With Words, scalars and queries are bf16 words (two
// values each, multiplied in pairs by vdpbf16ps) and c counts pairs. The broadcast loops are
// compiled with the bf16 instructions for the word tiles; the float tiles use none of them and
// run on any AVX-512 processor.
template <std::size_t J, std::size_t L, bool Words>
__attribute__((target("avx512f,avx512bf16"))) inline void broadcastTile(const float* queries, std::size_t c0,
                                                                       std::size_t depth, const float* scalars,
                                                                       std::ptrdiff_t tStride, std::ptrdiff_t cStride,
                                                                       float* out) {
  constexpr std::size_t W = 16 * L;
  using Lanes = typename TileLanes<Words>::Type;
  __m512 acc[J][L];
#pragma GCC unroll 32
  for (std::size_t t = 0; t < J; ++t) {
    for (std::size_t l = 0; l < L; ++l) {
      acc[t][l] = c0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(out + t * W + 16 * l);
    }
  }
  for (std::size_t c = c0; c < c0 + depth; ++c) {
    Lanes q[L];
    for (std::size_t l = 0; l < L; ++l) q[l] = reinterpret_cast<Lanes>(_mm512_loadu_ps(queries + c * W + 16 * l));
    const float* column = scalars + static_cast<std::ptrdiff_t>(c) * cStride;
#pragma GCC unroll 32
    for (std::size_t t = 0; t < J; ++t) {
      const __m512 scalar = _mm512_set1_ps(column[static_cast<std::ptrdiff_t>(t) * tStride]);
      for (std::size_t l = 0; l < L; ++l) {
        if constexpr (Words) {
          acc[t][l] = _mm512_dpbf16_ps(acc[t][l], reinterpret_cast<__m512bh>(scalar), q[l]);
        } else {
          acc[t][l] = _mm512_fmadd_ps(scalar, q[l], acc[t][l]);
        }
      }
    }
  }
#pragma GCC unroll 32
  for (std::size_t t = 0; t < J; ++t) {
    for (std::size_t l = 0; l < L; ++l) _mm512_storeu_ps(out + t * W + 16 * l, acc[t][l]);
  }
}

template <std::size_t J, std::size_t L, bool Words>
__attribute__((target("avx512f,avx512bf16"))) void broadcastTail(std::size_t count, const float* queries,
                                                                 std::size_t c0, std::size_t depth,
                                                                 const float* scalars, std::ptrdiff_t tStride,
                                                                 std::ptrdiff_t cStride, float* out) {
  if (count == J) return broadcastTile<J, L, Words>(queries, c0, depth, scalars, tStride, cStride, out);
  if constexpr (J > 1) broadcastTail<J - 1, L, Words>(count, queries, c0, depth, scalars, tStride, cStride, out);
}

// out[t] = Σ_c scalar(t, c)·q[c] for t < count, over the whole depth in passes of kScoreDepth, in
// register tiles of 24 accumulators; with Words, over bf16 words, depth counting pairs.
template <std::size_t L, bool Words = false>
__attribute__((target("avx512f,avx512bf16"))) void broadcastProduct(std::size_t count, const float* queries,
                                                                    std::size_t depth, const float* scalars,
                                                                    std::ptrdiff_t tStride, std::ptrdiff_t cStride,
                                                                    float* out) {
  constexpr std::size_t J = 24 / L, W = 16 * L;
  for (std::size_t c0 = 0; c0 < depth; c0 += kScoreDepth) {
    const std::size_t span = std::min(kScoreDepth, depth - c0);
    for (std::size_t t = 0; t < count; t += J) {
      broadcastTail<J, L, Words>(std::min(J, count - t), queries, c0, span,
                                 scalars + static_cast<std::ptrdiff_t>(t) * tStride, tStride, cStride, out + t * W);
    }
  }
}

// The queries of a block with each bias added and the scale folded in, transposed: qu and qv
// [dk][W lanes], the lanes past `rows` zero; 16 rows by 16 channels at a time.
template <std::size_t L>
__attribute__((target("avx512f"))) void transposedQueries(const RelativeAttentionBlock& b, float* qu, float* qv) {
  constexpr std::size_t W = 16 * L;
  const __m512 scale = _mm512_set1_ps(b.scale);
  for (std::size_t l = 0; l < L; ++l) {
    const std::size_t valid = b.rows > 16 * l ? std::min<std::size_t>(16, b.rows - 16 * l) : 0;
    for (std::size_t c = 0; c < b.headDim; c += 16) {
      const __m512 u = _mm512_loadu_ps(b.biasU + c), v = _mm512_loadu_ps(b.biasV + c);
      __m512 withU[16], withV[16];
      for (std::size_t r = 0; r < 16; ++r) {
        if (r >= valid) {
          withU[r] = withV[r] = _mm512_setzero_ps();
          continue;
        }
        const __m512 q = _mm512_loadu_ps(b.query + (16 * l + r) * b.ldq + c);
        withU[r] = _mm512_mul_ps(_mm512_add_ps(q, u), scale);
        withV[r] = _mm512_mul_ps(_mm512_add_ps(q, v), scale);
      }
      storeTransposed16x16(withU, qu + c * W + 16 * l, W);
      storeTransposed16x16(withV, qv + c * W + 16 * l, W);
    }
  }
}

// Adds the position terms to the content scores of each key, gathering lane l of key t from the
// diagonal t − l (row t − l + W − 1), and leaves exp(score − the lane's largest) in `scores`
// and the lane sums in `sum`. The division waits for the context rows.
template <std::size_t L>
__attribute__((target("avx512f"))) void exponentiatedScores(std::size_t keys, float* scores, const float* diagonals,
                                                             __m512* sum) {
  constexpr std::size_t W = 16 * L;
  const __m512i back = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                          _mm512_set1_epi32(1 - static_cast<int>(W)));
  __m512 peak[L];
  for (std::size_t l = 0; l < L; ++l) {
    peak[l] = _mm512_set1_ps(-INFINITY);
    sum[l] = _mm512_setzero_ps();
  }
  for (std::size_t t = 0; t < keys; ++t) {
    for (std::size_t l = 0; l < L; ++l) {
      // Lane 16·l + i reads row t − 16·l − i + W − 1, element 16·l + i.
      const float* base = diagonals + (t + W - 1 - 16 * l) * W + 16 * l;
      const __m512 score = _mm512_add_ps(_mm512_loadu_ps(scores + t * W + 16 * l), _mm512_i32gather_ps(back, base, 4));
      _mm512_storeu_ps(scores + t * W + 16 * l, score);
      peak[l] = _mm512_max_ps(peak[l], score);
    }
  }
  for (std::size_t t = 0; t < keys; ++t) {
    for (std::size_t l = 0; l < L; ++l) {
      const __m512 e = expAvx512(_mm512_sub_ps(_mm512_loadu_ps(scores + t * W + 16 * l), peak[l]));
      _mm512_storeu_ps(scores + t * W + 16 * l, e);
      sum[l] = _mm512_add_ps(sum[l], e);
    }
  }
}

// The context by channel ([dk][W]) times 1/Σ per lane, transposed back into the block's rows,
// 16 × 16 at a time.
template <std::size_t L>
__attribute__((target("avx512f"))) void storeContext(const RelativeAttentionBlock& b, const float* contextByChannel,
                                                      const __m512* sum) {
  constexpr std::size_t W = 16 * L;
  alignas(64) float rows[16 * 16];
  for (std::size_t l = 0; l < L && 16 * l < b.rows; ++l) {
    const __m512 inverse = _mm512_div_ps(_mm512_set1_ps(1.0f), sum[l]);
    const std::size_t valid = std::min<std::size_t>(16, b.rows - 16 * l);
    for (std::size_t c0 = 0; c0 < b.headDim; c0 += 16) {
      __m512 channels[16];
      for (std::size_t i = 0; i < 16; ++i) {
        channels[i] = _mm512_mul_ps(_mm512_loadu_ps(contextByChannel + (c0 + i) * W + 16 * l), inverse);
      }
      float* target = b.context + 16 * l * b.ldc + c0;
      if (valid == 16) {
        storeTransposed16x16(channels, target, b.ldc);
        continue;
      }
      storeTransposed16x16(channels, rows, 16);
      for (std::size_t r = 0; r < valid; ++r) _mm512_storeu_ps(target + r * b.ldc, _mm512_load_ps(rows + r * 16));
    }
  }
}

// bfloat16 words: two bf16 values in 32 bits, the first in the low half (the order vdpbf16ps
// pairs them in). Rounded to nearest even by the processor's conversion, so every path that
// makes a word gives the same bits.

// Word i = (lo[i], hi[i]).
__attribute__((target("avx512f,avx512bw,avx512bf16"))) inline __m512i bf16Words(__m512 lo, __m512 hi) {
  const __m512i order = _mm512_setr_epi32(0x00100000, 0x00110001, 0x00120002, 0x00130003, 0x00140004, 0x00150005,
                                          0x00160006, 0x00170007, 0x00180008, 0x00190009, 0x001a000a, 0x001b000b,
                                          0x001c000c, 0x001d000d, 0x001e000e, 0x001f000f);
  // The conversion puts lo's 16 values in elements 0–15 and hi's in 16–31; the permutation
  // interleaves them.
  return _mm512_permutexvar_epi16(order, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(hi, lo)));
}

// Rows of floats as words of row pairs: out[m·ldout + c] = (in[2m][c], in[2m + 1][c]), an odd
// count's last pair completed with zero (kernels::packBf16Pairs; also the kernel's lanes, rows of
// W floats, into words of query channels and of keys).
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void packBf16PairsAvx512(const float* in, std::size_t rows,
                                                                               std::size_t cols, std::size_t ldin,
                                                                               float* out, std::size_t ldout) {
  for (std::size_t m = 0; 2 * m < rows; ++m) {
    const float* lo = in + 2 * m * ldin;
    const float* hi = 2 * m + 1 < rows ? lo + ldin : nullptr;
    for (std::size_t c = 0; c < cols; c += 16) {
      const __mmask16 mask = tailMask(cols - c);
      const __m512 high = hi != nullptr ? _mm512_maskz_loadu_ps(mask, hi + c) : _mm512_setzero_ps();
      _mm512_mask_storeu_epi32(out + m * ldout + c, mask, bf16Words(_mm512_maskz_loadu_ps(mask, lo + c), high));
    }
  }
}

// One block of relative attention (kernels::relativeAttention; with Words, relativeAttentionBf16:
// the three products in bfloat16 with float sums, the queries with bias and scale, the keys, table
// entries, probabilities and values rounded to bf16; the bias, scale, softmax and normalisation in
// float either way). Compiled with the bf16 instructions for the word kernel; the float kernel
// uses none of them and runs on any AVX-512 processor, as the tiles do.
template <std::size_t L, bool Words>
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void relativeAttentionKernel(const RelativeAttentionBlock& b,
                                                                                   float* scratch) {
  constexpr std::size_t W = 16 * L;
  const std::size_t dk = b.headDim, keys = b.frames;
  float* qu = scratch;                   // [dk][W], then the context by channel
  float* qv = qu + dk * W;               // [dk][W]
  float* scores = qv + dk * W;           // [keys][W]
  float* diagonals = scores + keys * W;  // [keys + W − 1][W]: row d + W − 1 holds diagonal d
  transposedQueries<L>(b, qu, qv);
  // The products' depth: channels, or for words channel pairs, read from the queries' words.
  const std::size_t depth = Words ? dk / 2 : dk;
  const float* queriesU = qu;
  const float* queriesV = qv;
  float* words = diagonals + (keys + W - 1) * W;  // queries as words [2][dk/2][W], then probabilities
  if constexpr (Words) {
    packBf16PairsAvx512(qu, dk, W, W, words, W);
    packBf16PairsAvx512(qv, dk, W, W, words + depth * W, W);
    queriesU = words;
    queriesV = words + depth * W;
  }
  // Content: key j's vectors are Σ_c k_j[c]·qu[c].
  broadcastProduct<L, Words>(keys, queriesU, depth, b.keys, static_cast<std::ptrdiff_t>(b.ldkv), 1, scores);
  // Position: diagonal d (key d + l in lane l) is Σ_c p(firstRow − d)[c]·qv[c], for d from −(rows − 1)
  // (the first that reaches a valid lane) to keys − 1; the diagonals before it only reach lanes
  // past `rows` and are zero.
  const std::size_t firstDiagonal = W - b.rows;  // row of d = −(rows − 1)
  std::fill(diagonals, diagonals + firstDiagonal * W, 0.0f);
  broadcastProduct<L, Words>(keys + b.rows - 1, queriesV, depth,
                             b.positions + b.positionCentre + b.firstRow + b.rows - 1, -1,
                             static_cast<std::ptrdiff_t>(b.positionStride), diagonals + firstDiagonal * W);
  __m512 sum[L];
  exponentiatedScores<L>(keys, scores, diagonals, sum);
  // The context, channels by lanes: channel c's vectors are Σ_j v_j[c]·p_j; for words, the
  // probabilities as words of key pairs against the values' words (v_2m[c], v_2m+1[c]).
  const float* probabilities = scores;
  std::size_t keyDepth = keys, valueStride = b.ldkv;
  if constexpr (Words) {
    packBf16PairsAvx512(scores, keys, W, W, words, W);
    probabilities = words;
    keyDepth = (keys + 1) / 2;
    valueStride = b.ldv;
  }
  float* contextByChannel = qu;  // the queries are no longer needed
  broadcastProduct<L, Words>(dk, probabilities, keyDepth, b.values, 1, static_cast<std::ptrdiff_t>(valueStride),
                             contextByChannel);
  storeContext<L>(b, contextByChannel, sum);
}

__attribute__((target("avx512f,avx512bw,avx512bf16"))) void packBf16RowsAvx512(const float* in, std::size_t rows,
                                                                              std::size_t cols, std::size_t ldin,
                                                                              float* out, std::size_t ldout) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; c += 16) {
      // The conversion keeps the order of the 16 values: (2m, 2m + 1) land in word m.
      const __m256bh values = _mm512_cvtneps_pbh(_mm512_loadu_ps(in + r * ldin + c));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * ldout + c / 2), reinterpret_cast<__m256i>(values));
    }
  }
}

__attribute__((target("avx512f"))) void transpose16x16Avx512(const float* in, std::size_t ldin, float* out,
                                                             std::size_t ldout) {
  __m512 r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(in + static_cast<std::size_t>(i) * ldin);
  storeTransposed16x16(r, out, ldout);
}

// Dequantises and transposes at once, 16 inputs of 16 rows per step: the expanded rows never go
// through memory.
__attribute__((target("avx512f,avx512bw"))) void packInt8PanelAvx512(const std::int8_t* q, std::size_t in,
                                                                     const float* scales, float* panel) {
  for (std::size_t k = 0; k < in; k += 16) {
    for (std::size_t half = 0; half < 2; ++half) {
      __m512 r[16];
      for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t row = half * 16 + i;
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + row * in + k));
        r[i] = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes)), _mm512_set1_ps(scales[row]));
      }
      storeTransposed16x16(r, panel + k * kPanelWidth + half * 16, kPanelWidth);
    }
  }
}

__attribute__((target("avx512f,avx512bw"))) void packInt4PanelAvx512(const std::uint8_t* packed, std::size_t in,
                                                                     const float* scales, std::size_t groupSize,
                                                                     float* panel) {
  const std::size_t groups = in / groupSize;
  for (std::size_t k = 0; k < in; k += 32) {
    for (std::size_t half = 0; half < 2; ++half) {
      __m512 low[16], high[16];
      for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t row = half * 16 + i;
        const NibblePair values = unpackNibbles(packed + row * (in / 2) + k / 2);
        const __m512 scale = _mm512_set1_ps(scales[row * groups + k / groupSize]);
        low[i] = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(values.first)), scale);
        high[i] = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(values.second)), scale);
      }
      storeTransposed16x16(low, panel + k * kPanelWidth + half * 16, kPanelWidth);
      storeTransposed16x16(high, panel + (k + 16) * kPanelWidth + half * 16, kPanelWidth);
    }
  }
}

#pragma GCC diagnostic pop

__attribute__((target("avx2"))) void dequantizeInt8Avx2(const std::int8_t* q, std::size_t n, float scale, float* out) {
  const __m256 s = _mm256_set1_ps(scale);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + i));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)), s));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(q[i]) * scale;
}

Isa detectIsa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Isa::Avx512;
  if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
  return Isa::Portable;
}

const Isa kDetectedIsa = detectIsa();
// Whether the processor has the bfloat16 dot product (vdpbf16ps) beside AVX-512.
const bool kDetectedBf16 = kDetectedIsa == Isa::Avx512 && __builtin_cpu_supports("avx512bf16");
std::atomic<Isa> activeIsa{kDetectedIsa};

}  // namespace

Isa supportedIsa() { return kDetectedIsa; }

Isa selectIsa(Isa wanted) {
  const Isa chosen = static_cast<int>(wanted) <= static_cast<int>(kDetectedIsa) ? wanted : kDetectedIsa;
  activeIsa.store(chosen, std::memory_order_relaxed);
  return chosen;
}

Isa currentIsa() { return activeIsa.load(std::memory_order_relaxed); }

void useSingleThreadedBlas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void gemmTransB(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
                const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, asInt(m), asInt(n), asInt(k), alpha, a, asInt(lda), b,
              asInt(ldb), beta, c, asInt(ldc));
}

void gemm(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda, const float* b,
          std::size_t ldb, float beta, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, asInt(m), asInt(n), asInt(k), alpha, a, asInt(lda), b,
              asInt(ldb), beta, c, asInt(ldc));
}

bool hasPanelKernel() { return activeIsa.load(std::memory_order_relaxed) == Isa::Avx512; }

void panelProduct(const float* x, std::size_t ldx, std::size_t rows, std::size_t depth, const float* panels,
                  std::size_t cols, float alpha, float beta, float* c, std::size_t ldc) {
  if (hasPanelKernel()) return panelProductAvx512(x, ldx, rows, depth, panels, cols, alpha, beta, c, ldc);
  // Portable: the same product, one output at a time.
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < cols; ++j) {
      const float* panel = panels + (j / kPanelWidth) * depth * kPanelWidth + j % kPanelWidth;
      float sum = 0.0f;
      for (std::size_t k = 0; k < depth; ++k) sum += x[r * ldx + k] * panel[k * kPanelWidth];
      float& out = c[r * ldc + j];
      out = beta == 0.0f ? alpha * sum : alpha * sum + beta * out;
    }
  }
}

bool packInt8Panel(const std::int8_t* q, std::size_t in, const float* scales, float* panel) {
  if (activeIsa.load(std::memory_order_relaxed) != Isa::Avx512 || in % 16 != 0) return false;
  packInt8PanelAvx512(q, in, scales, panel);
  return true;
}

bool packInt4Panel(const std::uint8_t* packed, std::size_t in, const float* scales, std::size_t groupSize,
                   float* panel) {
  if (activeIsa.load(std::memory_order_relaxed) != Isa::Avx512 || groupSize % 32 != 0) return false;
  packInt4PanelAvx512(packed, in, scales, groupSize, panel);
  return true;
}

bool convolve3x3Stride2(const float* in, std::size_t rows, std::size_t cols, std::size_t ld, const float* w,
                        float bias, bool relu, float* out) {
  return convolve3x3Stride2Rows(in, 0, rows, cols, ld, w, bias, relu, 0, (rows - 1) / 2 + 1, out);
}

bool convolve3x3Stride2Rows(const float* in, std::size_t inFirst, std::size_t rows, std::size_t cols, std::size_t ld,
                            const float* w, float bias, bool relu, std::size_t outFirst, std::size_t outCount,
                            float* out) {
  if (activeIsa.load(std::memory_order_relaxed) != Isa::Avx512 || rows == 0 || cols == 0) return false;
  convolve3x3Stride2Avx512(in, inFirst, rows, cols, ld, w, bias, relu, outFirst, outCount, out);
  return true;
}

std::size_t relativeAttentionScratch(std::size_t headDim, std::size_t frames) {
  // The bf16 kernel's words after the float kernel's buffers: the queries' (headDim rows) or the
  // probabilities' (a row per pair of keys).
  return (2 * headDim + 2 * frames + kMaxAttentionRows - 1 + std::max(headDim, frames / 2 + 1)) * kMaxAttentionRows;
}

bool hasRelativeAttention(std::size_t headDim) {
  return activeIsa.load(std::memory_order_relaxed) == Isa::Avx512 && headDim % 16 == 0 && headDim > 0 &&
         headDim <= 128;
}

namespace {

// Runs a block through the one- or two-vector variant of a kernel, where `available` and the
// block's shape allow.
using AttentionKernel = void (*)(const RelativeAttentionBlock&, float*);
bool runAttentionKernel(bool available, const RelativeAttentionBlock& block, float* scratch, AttentionKernel oneVector,
                        AttentionKernel twoVectors) {
  if (!available || block.rows == 0 || block.rows > kMaxAttentionRows || block.frames == 0) return false;
  (block.rows <= 16 ? oneVector : twoVectors)(block, scratch);
  return true;
}

// The bf16 word kernels run where the processor has them and AVX-512 is in use.
bool bf16Kernels() { return kDetectedBf16 && activeIsa.load(std::memory_order_relaxed) == Isa::Avx512; }

}  // namespace

bool relativeAttention(const RelativeAttentionBlock& block, float* scratch) {
  return runAttentionKernel(hasRelativeAttention(block.headDim), block, scratch, relativeAttentionKernel<1, false>,
                            relativeAttentionKernel<2, false>);
}

bool hasBf16Attention(std::size_t headDim) { return bf16Kernels() && hasRelativeAttention(headDim); }

bool relativeAttentionBf16(const RelativeAttentionBlock& block, float* scratch) {
  return runAttentionKernel(hasBf16Attention(block.headDim), block, scratch, relativeAttentionKernel<1, true>,
                            relativeAttentionKernel<2, true>);
}

bool packBf16Pairs(const float* in, std::size_t rows, std::size_t cols, std::size_t ldin, float* out,
                   std::size_t ldout) {
  if (!bf16Kernels()) return false;
  packBf16PairsAvx512(in, rows, cols, ldin, out, ldout);
  return true;
}

bool packBf16Rows(const float* in, std::size_t rows, std::size_t cols, std::size_t ldin, float* out,
                  std::size_t ldout) {
  if (!bf16Kernels() || cols % 16 != 0) return false;
  packBf16RowsAvx512(in, rows, cols, ldin, out, ldout);
  return true;
}

bool deinterleaveStride2(const float* in, std::size_t rows, std::size_t cols, std::size_t ld, float* planes) {
  if (activeIsa.load(std::memory_order_relaxed) != Isa::Avx512 || rows == 0 || cols == 0) return false;
  deinterleaveStride2Avx512(in, rows, cols, ld, stride2PlaneWidth(cols), planes);
  return true;
}

bool convolve3x3Stride2Planes(const float* planes, std::size_t planeFirst, std::size_t rows, std::size_t cols,
                              const float* w, float bias, bool relu, std::size_t outFirst, std::size_t outCount,
                              float* out) {
  if (activeIsa.load(std::memory_order_relaxed) != Isa::Avx512 || rows == 0 || cols == 0) return false;
  convolve3x3Stride2PlanesAvx512(planes, planeFirst, rows, cols, stride2PlaneWidth(cols), w, bias, relu, outFirst,
                                 outCount, out);
  return true;
}

void transpose(const float* in, std::size_t rows, std::size_t cols, std::size_t ldin, float* out, std::size_t ldout) {
  // 16×16 blocks on the vector path, each input cache line read once; the scalar remainder
  // walks the input row by row for the same reason.
  std::size_t rowEnd = 0, colEnd = 0;
  if (activeIsa.load(std::memory_order_relaxed) == Isa::Avx512) {
    rowEnd = rows / 16 * 16;
    colEnd = cols / 16 * 16;
    for (std::size_t c = 0; c < colEnd; c += 16) {
      for (std::size_t r = 0; r < rowEnd; r += 16)
        transpose16x16Avx512(in + r * ldin + c, ldin, out + c * ldout + r, ldout);
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = r < rowEnd ? colEnd : 0; c < cols; ++c) out[c * ldout + r] = in[r * ldin + c];
  }
}

void dequantizeInt8(const std::int8_t* q, std::size_t n, float scale, float* out) {
  switch (activeIsa.load(std::memory_order_relaxed)) {
    case Isa::Avx512:
      return dequantizeInt8Avx512(q, n, scale, out);
    case Isa::Avx2:
      return dequantizeInt8Avx2(q, n, scale, out);
    case Isa::Portable:
      break;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(q[i]) * scale;
}

void dequantizeInt4(const std::uint8_t* packed, std::size_t in, const float* scales, std::size_t groupSize,
                    float* out) {
  // The vector paths take 32 values (16 bytes) under one scale per step.
  if (groupSize % 32 == 0) {
    switch (activeIsa.load(std::memory_order_relaxed)) {
      case Isa::Avx512:
        return dequantizeInt4Avx512(packed, in, scales, groupSize, out);
      case Isa::Avx2:
        return dequantizeInt4Avx2(packed, in, scales, groupSize, out);
      case Isa::Portable:
        break;
    }
  }
  dequantizeInt4Portable(packed, in, scales, groupSize, out);
}

namespace {
bool vectorActivations() { return activeIsa.load(std::memory_order_relaxed) == Isa::Avx512; }
}  // namespace

void layerNorm(const float* x, std::size_t rows, std::size_t dim, std::size_t ldx, const float* gamma,
               const float* beta, float eps, float* out, std::size_t ldout) {
  if (vectorActivations()) {
    for (std::size_t r = 0; r < rows; ++r) layerNormRowAvx512(x + r * ldx, dim, gamma, beta, eps, out + r * ldout);
    return;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = x + r * ldx;
    float* dst = out + r * ldout;
    double sum = 0.0;
    for (std::size_t i = 0; i < dim; ++i) sum += row[i];
    const float mean = static_cast<float>(sum / static_cast<double>(dim));
    double squares = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
      const double d = row[i] - mean;
      squares += d * d;
    }
    const float inverse = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(dim) + eps));
    for (std::size_t i = 0; i < dim; ++i) dst[i] = (row[i] - mean) * inverse * gamma[i] + beta[i];
  }
}

void silu(float* x, std::size_t n) {
  if (vectorActivations()) return siluAvx512(x, n);
  for (std::size_t i = 0; i < n; ++i) x[i] *= sigmoid(x[i]);
}

void relu(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.0f);
}

void glu(const float* in, std::size_t rows, std::size_t d, std::size_t ldin, float* out, std::size_t ldout) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = in + r * ldin;
    float* dst = out + r * ldout;
    if (vectorActivations()) {
      gluRowAvx512(src, d, dst);
      continue;
    }
    for (std::size_t c = 0; c < d; ++c) dst[c] = src[c] * sigmoid(src[c + d]);
  }
}

bool hasGluDepthwiseSilu(std::size_t d) { return vectorActivations() && d % 16 == 0 && d > 0; }

bool gluDepthwiseSilu(const float* in, std::size_t ldin, std::size_t frames, std::size_t d, const float* weights,
                      const float* bias, std::size_t kernel, std::size_t firstRow, std::size_t rows, float* out,
                      std::size_t ldout) {
  if (!hasGluDepthwiseSilu(d) || kernel == 0 || rows == 0) return false;
  gluDepthwiseSiluAvx512(in, ldin, frames, d, weights, bias, kernel, firstRow, rows, out, ldout);
  return true;
}

void softmax(float* x, std::size_t n) {
  if (n == 0) return;
  if (vectorActivations()) return softmaxAvx512(x, n);
  const float peak = *std::max_element(x, x + n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - peak);
    sum += x[i];
  }
  const float inverse = 1.0f / sum;
  for (std::size_t i = 0; i < n; ++i) x[i] *= inverse;
}

void addBias(float* y, std::size_t rows, std::size_t cols, std::size_t ldy, const float* bias) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = y + r * ldy;
    for (std::size_t c = 0; c < cols; ++c) row[c] += bias[c];
  }
}

void axpy(std::size_t n, float alpha, const float* x, float* y) {
  for (std::size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

}  // namespace murmly::kernels
