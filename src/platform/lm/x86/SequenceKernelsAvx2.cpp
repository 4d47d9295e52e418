// The AVX2 sequence kernels: SequenceKernelBodies on two 256-bit registers (lanes 0-7, 8-15).
// This file alone is compiled with -mavx2 -mfma and its kernels are handed out only when the
// processor reports both.

#include <immintrin.h>

#include <cstdint>

#include "platform/lm/SequenceKernelBodies.h"
#include "platform/lm/SequenceKernels.h"

namespace murmly::lm {
namespace {

// Supplies the sixteen-lane float operations from which SequenceKernelBodies builds its kernels,
// here on pairs of AVX2 registers. Floats are loaded into a V, combined lane by lane and folded to
// one number by sum, while addSquares and sumD accumulate squares in double precision. Partial
// loads, stores and keepFirst mask off the lanes from n on. The kernel table is built at compile
// time and handed out after a processor check.
struct Avx2Lanes {
  static constexpr std::size_t kChunk = 2;
  static constexpr std::size_t kGroupChunk = 1;
  struct V {
    __m256 lo, hi;  // lanes 0-7, 8-15
  };
  struct D {
    __m256d a, b, c, d;  // lanes 0-3, 4-7, 8-11, 12-15
  };

  // Lane masks for the first n of eight lanes (n may be anything; below 0 counts as 0).
  static __m256i firstMask8(std::ptrdiff_t n) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // The comparison is strict, so n = 3 selects lanes 0, 1 and 2.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lanes);
  }
  static V zero() { return V{_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  static V broadcast(float x) { return V{_mm256_set1_ps(x), _mm256_set1_ps(x)}; }
  static V load(const float* p) { return V{_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  static V loadFirst(const float* p, std::size_t n) {
    // The count is made signed because count - 8 may go below zero: n = 5 gives -3 and an empty
    // upper mask, n = 11 a full lower mask and three upper lanes. Masked lanes load as zero and
    // their memory is not accessed.
    const auto count = static_cast<std::ptrdiff_t>(n);
    return V{_mm256_maskload_ps(p, firstMask8(count)), _mm256_maskload_ps(p + 8, firstMask8(count - 8))};
  }
  static void store(float* p, V v) {
    _mm256_storeu_ps(p, v.lo);
    _mm256_storeu_ps(p + 8, v.hi);
  }
  static void storeFirst(float* p, V v, std::size_t n) {
    const auto count = static_cast<std::ptrdiff_t>(n);
    // Floats from p + n on keep their contents.
    _mm256_maskstore_ps(p, firstMask8(count), v.lo);
    _mm256_maskstore_ps(p + 8, firstMask8(count - 8), v.hi);
  }
  static V add(V a, V b) { return V{_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; }
  static V sub(V a, V b) { return V{_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)}; }
  static V mul(V a, V b) { return V{_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; }
  static V div(V a, V b) { return V{_mm256_div_ps(a.lo, b.lo), _mm256_div_ps(a.hi, b.hi)}; }
  static V fma(V a, V b, V c) { return V{_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)}; }
  // If either lane is NaN the result is b's lane, so swapping the operands can change the outcome;
  // min behaves alike.
  static V max(V a, V b) { return V{_mm256_max_ps(a.lo, b.lo), _mm256_max_ps(a.hi, b.hi)}; }
  static V min(V a, V b) { return V{_mm256_min_ps(a.lo, b.lo), _mm256_min_ps(a.hi, b.hi)}; }
  static V keepFirst(V v, std::size_t n) {
    const auto count = static_cast<std::ptrdiff_t>(n);
    return V{_mm256_and_ps(v.lo, _mm256_castsi256_ps(firstMask8(count))),
             _mm256_and_ps(v.hi, _mm256_castsi256_ps(firstMask8(count - 8)))};
  }
  static __m256 pow2(__m256 t) {
    // t must be an integer n added to 12582912.0f, whose bits are 0x4B400000. At that size one
    // unit of value is one unit of the bit pattern, so the subtraction leaves n + 127, the biased
    // exponent. For n = 3, 130 << 23 is 0x41000000, or 8.0. Valid for n from -126 to 127.
    const __m256i n = _mm256_sub_epi32(_mm256_castps_si256(t), _mm256_set1_epi32(0x4B400000 - 127));
    return _mm256_castsi256_ps(_mm256_slli_epi32(n, 23));
  }
  static V pow2(V t) { return V{pow2(t.lo), pow2(t.hi)}; }
  static float sum(V v) {
    // Lanes i and i + 8 are added first, the same folding order as in Avx512Lanes::sum.
    const __m256 eight = _mm256_add_ps(v.lo, v.hi);
    const __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
    const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
  }
  static float first(V v) { return _mm256_cvtss_f32(v.lo); }

  static D zeroD() { return D{_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()}; }
  static __m256d square(__m128 x) {
    // Widening comes before squaring: a float's square is exact in double, while 1e30f squared
    // would overflow a float.
    const __m256d w = _mm256_cvtps_pd(x);
    return _mm256_mul_pd(w, w);
  }
  static D addSquares(D d, V v) {
    return D{_mm256_add_pd(d.a, square(_mm256_castps256_ps128(v.lo))),
             _mm256_add_pd(d.b, square(_mm256_extractf128_ps(v.lo, 1))),
             _mm256_add_pd(d.c, square(_mm256_castps256_ps128(v.hi))),
             _mm256_add_pd(d.d, square(_mm256_extractf128_ps(v.hi, 1)))};
  }
  static double sumD(D d) {
    // Pairing a with c and b with d matches the lo + hi step of the AVX-512 version.
    const __m256d four = _mm256_add_pd(_mm256_add_pd(d.a, d.c), _mm256_add_pd(d.b, d.d));
    const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
    return _mm_cvtsd_f64(_mm_add_sd(two, _mm_unpackhi_pd(two, two)));
  }
};

constexpr SequenceKernels kAvx2 = SequenceKernelBodies<Avx2Lanes>::make("avx2");

}  // namespace

const SequenceKernels* avx2SequenceKernels() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kAvx2 : nullptr;
}

}  // namespace murmly::lm
