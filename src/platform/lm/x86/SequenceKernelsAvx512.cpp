// The AVX-512 sequence kernels: SequenceKernelBodies on one 512-bit register. This file alone
// is compiled with -mavx512f -mavx512dq -mfma and its kernels are handed out only when the
// processor reports those extensions.

#include <immintrin.h>

#include <cstdint>

#include "platform/lm/SequenceKernelBodies.h"
#include "platform/lm/SequenceKernels.h"

namespace murmly::lm {
namespace {

// Supplies sixteen-lane float operations to SequenceKernelBodies with each vector in one 512-bit
// register. Partial loads, stores and keepFirst use a bit mask with one bit per lane. Sums of
// squares are kept in two registers of doubles until sumD folds them. The resulting constant table
// is handed out after a processor check.
struct Avx512Lanes {
  static constexpr std::size_t kChunk = 8;
  static constexpr std::size_t kGroupChunk = 4;
  using V = __m512;
  struct D {
    __m512d lo, hi;  // lanes 0-7, 8-15
  };

  // n = 3 gives binary 111 and n = 16 gives 0xFFFF, since the shift is done in 32 bits. n must
  // stay below 32, where the shift becomes undefined.
  static __mmask16 firstMask(std::size_t n) { return static_cast<__mmask16>((1u << n) - 1); }
  static V zero() { return _mm512_setzero_ps(); }
  static V broadcast(float x) { return _mm512_set1_ps(x); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  // Lanes from n on become zero and their memory is not accessed, so p needs only n readable
  // floats.
  static V loadFirst(const float* p, std::size_t n) { return _mm512_maskz_loadu_ps(firstMask(n), p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static void storeFirst(float* p, V v, std::size_t n) { _mm512_mask_storeu_ps(p, firstMask(n), v); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V max(V a, V b) { return _mm512_max_ps(a, b); }
  static V min(V a, V b) { return _mm512_min_ps(a, b); }
  static V keepFirst(V v, std::size_t n) { return _mm512_maskz_mov_ps(firstMask(n), v); }
  static V pow2(V t) {
    // t must hold n + 12582912.0f, so that the subtraction leaves the biased exponent n + 127. For
    // n = -1, 126 << 23 is 0x3F000000, or 0.5.
    const __m512i n = _mm512_sub_epi32(_mm512_castps_si512(t), _mm512_set1_epi32(0x4B400000 - 127));
    return _mm512_castsi512_ps(_mm512_slli_epi32(n, 23));
  }
  static float sum(V v) {
    // Extracting 256 bits as eight floats is an AVX512DQ instruction, which is why that extension
    // is required beside AVX512F.
    const __m256 eight = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    const __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
    const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
  }
  static float first(V v) { return _mm512_cvtss_f32(v); }

  static D zeroD() { return D{_mm512_setzero_pd(), _mm512_setzero_pd()}; }
  static D addSquares(D d, V v) {
    // Each half is widened to eight doubles before squaring, so the squares are exact and only the
    // additions round.
    const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
    const __m512d hi = _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1));
    return D{_mm512_add_pd(d.lo, _mm512_mul_pd(lo, lo)), _mm512_add_pd(d.hi, _mm512_mul_pd(hi, hi))};
  }
  static double sumD(D d) {
    const __m512d eight = _mm512_add_pd(d.lo, d.hi);
    const __m256d four = _mm256_add_pd(_mm512_castpd512_pd256(eight), _mm512_extractf64x4_pd(eight, 1));
    const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
    return _mm_cvtsd_f64(_mm_add_sd(two, _mm_unpackhi_pd(two, two)));
  }
};

constexpr SequenceKernels kAvx512 = SequenceKernelBodies<Avx512Lanes>::make("avx512");

}  // namespace

// Null tells the caller that the processor lacks an extension these kernels need.
const SequenceKernels* avx512SequenceKernels() {
  const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return supported ? &kAvx512 : nullptr;
}

}  // namespace murmly::lm
