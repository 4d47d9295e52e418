// Compiled with AVX2 and FMA (see CMakeLists.txt); reached only through the dispatch.
//
// Without VNNI the unsigned × signed byte product is vpmaddubsw, which adds two products into a
// saturating int16: 255·(−128)·2 does not fit. So each activation byte is split into its low seven
// bits and its top bit (q = (q & 0x7F) + (q & 0x80)); each part's pair sums fit in int16 exactly
// (at most 127·128·2 and 128·128·2 in magnitude, −32768 being representable), vpmaddwd against ones
// widens them to int32, and the result is the same integer as the VNNI path's.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "platform/speechengine/x86/Int8GemmX86.h"

namespace murmly::kernels::int8gemm::x86 {

namespace {

inline std::int32_t load32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline __m256i columnMask(std::size_t valid) {
  const int n = static_cast<int>(std::min<std::size_t>(valid, 8));
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

float horizontalMin(__m256 v) {
  __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_min_ps(m, _mm_movehl_ps(m, m));
  m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

float horizontalMax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

void quantize(const float* x, std::size_t ldx, std::size_t rows, std::size_t depth, std::uint8_t* q, float* scale,
              std::int32_t* zero) {
  const std::size_t stride = activationStride(depth);
  const std::size_t vectorEnd = depth / 8 * 8;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = x + r * ldx;
    __m256 lowest = _mm256_setzero_ps(), highest = _mm256_setzero_ps();
    for (std::size_t k = 0; k < vectorEnd; k += 8) {
      const __m256 v = _mm256_loadu_ps(row + k);
      lowest = _mm256_min_ps(lowest, v);
      highest = _mm256_max_ps(highest, v);
    }
    float lo = horizontalMin(lowest), hi = horizontalMax(highest);
    for (std::size_t k = vectorEnd; k < depth; ++k) {
      lo = std::min(lo, row[k]);
      hi = std::max(hi, row[k]);
    }
    const RowQuantization rq = rowQuantization(lo, hi);
    const __m256 s = _mm256_set1_ps(rq.scale);
    const __m256i z = _mm256_set1_epi32(rq.zero), top = _mm256_set1_epi32(255);
    std::uint8_t* out = q + r * stride;
    for (std::size_t k = 0; k < vectorEnd; k += 8) {
      const __m256i rounded = _mm256_cvtps_epi32(_mm256_div_ps(_mm256_loadu_ps(row + k), s));
      const __m256i v = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(rounded, z), _mm256_setzero_si256()), top);
      const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(words, words));
    }
    for (std::size_t k = vectorEnd; k < depth; ++k) {
      const float value = std::nearbyint(row[k] / rq.scale) + static_cast<float>(rq.zero);
      out[k] = static_cast<std::uint8_t>(std::fmin(std::fmax(value, 0.0f), 255.0f));
    }
    std::memset(out + depth, 0, stride - depth);
    scale[r] = rq.scale;
    zero[r] = rq.zero;
  }
}

// Σ over one quad of the four activations in `lo`/`hi` (the split bytes) times 8 columns' weights.
inline __m256i quadProduct(__m256i lo, __m256i hi, __m256i w, __m256i ones) {
  return _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(lo, w), ones),
                          _mm256_madd_epi16(_mm256_maddubs_epi16(hi, w), ones));
}

inline void store(const Product& p, std::size_t at, std::size_t col, __m256 y) {
  const __m256i mask = columnMask(p.cols - col);
  float* out = p.c + at * p.ldc + col;
  if (p.beta != 0.0f) y = _mm256_fmadd_ps(_mm256_set1_ps(p.beta), _mm256_maskload_ps(out, mask), y);
  _mm256_maskstore_ps(out, mask, y);
}

// acc[r] += the integer sums of quads [first, last) of R activation rows (stride lda) with one
// strip's weights, each half of 8 columns in its own accumulator.
template <int R>
inline void accumulateQuads(const std::uint8_t* a, std::size_t lda, const std::int8_t* w, std::size_t first,
                            std::size_t last, __m256i (&acc)[R][2]) {
  const __m256i ones = _mm256_set1_epi16(1), low7 = _mm256_set1_epi8(0x7F);
  const __m256i top1 = _mm256_set1_epi8(static_cast<char>(0x80));
  for (std::size_t quad = first; quad < last; ++quad) {
    const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + quad * kQuadBytes));
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + quad * kQuadBytes + 32));
    for (int r = 0; r < R; ++r) {
      const __m256i av = _mm256_set1_epi32(load32(a + r * lda + 4 * quad));
      const __m256i lo = _mm256_and_si256(av, low7), hi = _mm256_and_si256(av, top1);
      acc[r][0] = _mm256_add_epi32(acc[r][0], quadProduct(lo, hi, w0, ones));
      acc[r][1] = _mm256_add_epi32(acc[r][1], quadProduct(lo, hi, w1, ones));
    }
  }
}

// R rows × one strip (two halves of 8 columns).
template <int R>
void tile(const Product& p, std::size_t row, std::size_t strip) {
  const std::size_t stripBytes = p.quads * kQuadBytes;
  const std::uint8_t* a = p.a + row * p.lda;
  const std::int8_t* w = p.weights + strip * stripBytes;
  __m256i acc[R][2];
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
  accumulateQuads<R>(a, p.lda, w, 0, p.quads, acc);
  for (int h = 0; h < 2; ++h) {
    const std::size_t col = strip * kStripColumns + 8 * static_cast<std::size_t>(h);
    if (col >= p.cols) break;
    const __m256 colScale = _mm256_loadu_ps(p.colScale + col);
    const __m256i colSum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.colSum + col));
    for (int r = 0; r < R; ++r) {
      const std::size_t at = row + r;
      const __m256i centred = _mm256_sub_epi32(acc[r][h], _mm256_mullo_epi32(_mm256_set1_epi32(p.rowZero[at]), colSum));
      store(p, at, col,
            _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(centred), colScale), _mm256_set1_ps(p.rowScale[at])));
    }
  }
}

template <int R>
void groupedTile(const Product& p, std::size_t row, std::size_t strip) {
  const std::size_t stripBytes = p.quads * kQuadBytes;
  const std::size_t groups = p.quads / p.groupQuads;
  const std::uint8_t* a = p.a + row * p.lda;
  const std::int8_t* w = p.weights + strip * stripBytes;
  __m256 total[R][2];
  for (int r = 0; r < R; ++r) total[r][0] = total[r][1] = _mm256_setzero_ps();
  for (std::size_t g = 0; g < groups; ++g) {
    __m256i acc[R][2];
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
    accumulateQuads<R>(a, p.lda, w, g * p.groupQuads, (g + 1) * p.groupQuads, acc);
    for (int h = 0; h < 2; ++h) {
      const __m256 s = _mm256_loadu_ps(p.groupScale + (strip * groups + g) * kStripColumns + 8 * h);
      for (int r = 0; r < R; ++r) total[r][h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][h]), s, total[r][h]);
    }
  }
  for (int h = 0; h < 2; ++h) {
    const std::size_t col = strip * kStripColumns + 8 * static_cast<std::size_t>(h);
    if (col >= p.cols) break;
    const __m256 scaledColSum = _mm256_loadu_ps(p.scaledColSum + col);
    for (int r = 0; r < R; ++r) {
      const std::size_t at = row + r;
      const __m256 zero = _mm256_set1_ps(-static_cast<float>(p.rowZero[at]));
      store(p, at, col,
            _mm256_mul_ps(_mm256_fmadd_ps(zero, scaledColSum, total[r][h]), _mm256_set1_ps(p.rowScale[at])));
    }
  }
}

using TileFn = void (*)(const Product&, std::size_t, std::size_t);

// 16 registers: 4 rows × 2 halves of accumulators (2 × 2 with the grouped float totals).
constexpr TileFn kTiles[] = {tile<1>, tile<2>, tile<3>, tile<4>};
constexpr TileFn kGroupedTiles[] = {groupedTile<1>, groupedTile<2>};

void product(const Product& p) {
  const bool grouped = p.groupQuads != 0;
  const std::size_t tileRows = grouped ? std::size(kGroupedTiles) : std::size(kTiles);
  // Four strips at a time over every row, as the AVX-512 path goes: their weights stay in L2.
  constexpr std::size_t kGroupStrips = 4;
  for (std::size_t group = 0; group < p.strips; group += kGroupStrips) {
    const std::size_t groupEnd = std::min(p.strips, group + kGroupStrips);
    for (std::size_t row = 0; row < p.rows; row += tileRows) {
      const std::size_t rows = std::min(tileRows, p.rows - row);
      const TileFn fn = grouped ? kGroupedTiles[rows - 1] : kTiles[rows - 1];
      for (std::size_t strip = group; strip < groupEnd; ++strip) fn(p, row, strip);
    }
  }
}

const KernelSet kSet{"avx2", quantize, product, unpackNibblesAvx2};

}  // namespace

void unpackNibblesAvx2(const std::uint8_t* packed, std::size_t quads, std::int8_t* out) {
  const __m256i low4 = _mm256_set1_epi8(0x0F), eight = _mm256_set1_epi8(8);
  for (std::size_t q = 0; q < quads; ++q) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed + q * (kQuadBytes / 2)));
    const __m256i lo = _mm256_and_si256(bytes, low4);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low4);
    // (v ^ 8) − 8 sign-extends a 4-bit two's complement value.
    auto* dst = reinterpret_cast<__m256i*>(out + q * kQuadBytes);
    _mm256_storeu_si256(dst, _mm256_sub_epi8(_mm256_xor_si256(lo, eight), eight));
    _mm256_storeu_si256(dst + 1, _mm256_sub_epi8(_mm256_xor_si256(hi, eight), eight));
  }
}

const KernelSet& avx2Set() { return kSet; }

}  // namespace murmly::kernels::int8gemm::x86
