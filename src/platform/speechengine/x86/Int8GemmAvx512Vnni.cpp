// Compiled with AVX-512 F/BW/VL and VNNI (see CMakeLists.txt); reached only through the dispatch.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/speechengine/x86/Int8GemmX86.h"

// GCC 12's AVX-512 intrinsics start some conversions and reductions from an "undefined" register
// that its own uninitialised-use analysis then reports; the warning is about the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace murmly::kernels::int8gemm::x86 {

namespace {

inline __mmask16 columnMask(std::size_t valid) {
  return static_cast<__mmask16>(valid >= 16 ? 0xFFFFu : (1u << valid) - 1u);
}

// acc += Σ of four u8 × s8 products per lane. Written as assembly with the accumulator tied: with
// the intrinsic, GCC 12 copies every accumulator of a tile between two registers each trip and
// spills some, which halves the rate.
inline void dpbusd(__m512i& acc, __m512i activations, __m512i weights) {
  __asm__("vpdpbusd %[w], %[a], %[acc]" : [acc] "+v"(acc) : [a] "v"(activations), [w] "v"(weights));
}

inline std::int32_t load32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void quantize(const float* x, std::size_t ldx, std::size_t rows, std::size_t depth, std::uint8_t* q, float* scale,
              std::int32_t* zero) {
  const std::size_t stride = activationStride(depth);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = x + r * ldx;
    __m512 lowest = _mm512_setzero_ps(), highest = _mm512_setzero_ps();
    for (std::size_t k = 0; k < depth; k += 16) {
      const __m512 v = _mm512_maskz_loadu_ps(columnMask(depth - k), row + k);  // the padding reads 0
      lowest = _mm512_min_ps(lowest, v);
      highest = _mm512_max_ps(highest, v);
    }
    const RowQuantization rq = rowQuantization(_mm512_reduce_min_ps(lowest), _mm512_reduce_max_ps(highest));
    const __m512 s = _mm512_set1_ps(rq.scale);
    const __m512i z = _mm512_set1_epi32(rq.zero), top = _mm512_set1_epi32(255);
    std::uint8_t* out = q + r * stride;
    for (std::size_t k = 0; k < stride; k += 16) {
      const __mmask16 mask = k < depth ? columnMask(depth - k) : 0;
      const __m512i rounded = _mm512_cvtps_epi32(_mm512_div_ps(_mm512_maskz_loadu_ps(mask, row + k), s));
      __m512i v = _mm512_min_epi32(_mm512_max_epi32(_mm512_add_epi32(rounded, z), _mm512_setzero_si512()), top);
      v = _mm512_maskz_mov_epi32(mask, v);  // the padding is 0
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm512_cvtepi32_epi8(v));
    }
    scale[r] = rq.scale;
    zero[r] = rq.zero;
  }
}

// The next row tile's output lines, asked for with intent to write while this tile multiplies:
// they are rarely in cache (an output of a few MB written once), and a tile's stores would otherwise
// wait for them at its end. Assembly because GCC deletes a loop of __builtin_prefetch calls.
inline void prefetchNextOutputs(const Product& p, std::size_t row, std::size_t count, std::size_t strip,
                                std::size_t strips) {
  const std::size_t end = std::min(p.rows, row + count);
  for (std::size_t r = row; r < end; ++r) {
    const float* out = p.c + r * p.ldc + strip * kStripColumns;
    for (std::size_t v = 0; v < strips; ++v) __asm__ volatile("prefetchw %0" : : "m"(out[v * kStripColumns]));
  }
}

// y = rowScale·colScale·(acc − zero·colSum) (+ beta·y) for a tile's accumulators. The product's
// fields are read into locals first: the stores go through a float pointer, which GCC must
// otherwise assume may change them, and it reloads and retests each of them at every store.
template <int R, int NV, bool Accumulate>
__attribute__((always_inline)) inline void storeTile(const Product& p, std::size_t row, std::size_t strip,
                                                     const __m512i (&acc)[R][NV]) {
  float* const c = p.c + row * p.ldc;
  const std::size_t ldc = p.ldc, cols = p.cols;
  const float* const colScales = p.colScale;
  const std::int32_t* const colSums = p.colSum;
  const __m512 beta = _mm512_set1_ps(p.beta);
  __m512i zero[R];
  __m512 scale[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    zero[r] = _mm512_set1_epi32(p.rowZero[row + r]);
    scale[r] = _mm512_set1_ps(p.rowScale[row + r]);
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) {
    const std::size_t col = (strip + v) * kStripColumns;
    const __mmask16 mask = col < cols ? columnMask(cols - col) : 0;
    const __m512 colScale = _mm512_loadu_ps(colScales + col);
    const __m512i colSum = _mm512_loadu_si512(colSums + col);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512i centred = _mm512_sub_epi32(acc[r][v], _mm512_mullo_epi32(zero[r], colSum));
      __m512 y = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(centred), colScale), scale[r]);
      float* out = c + static_cast<std::size_t>(r) * ldc + col;
      if constexpr (Accumulate) y = _mm512_fmadd_ps(beta, _mm512_maskz_loadu_ps(mask, out), y);
      _mm512_mask_storeu_ps(out, mask, y);
    }
  }
}

inline void prefetchToL2(const char* line) { __asm__ volatile("prefetcht1 %0" : : "m"(*line)); }

// R rows × NV strips of outputs, the whole depth in registers. Meanwhile one line of `ahead` per
// quad, up to aheadLines, is asked into L2 (the grouped tile: one per group). The first row tile
// over a group's weights (`stream`) also asks for its own weights kStreamQuads quads ahead: they
// come from memory, and the processor's own prefetching alone leaves it waiting.
constexpr std::size_t kStreamQuads = 32;

template <int R, int NV>
void tile(const Product& p, std::size_t row, std::size_t strip, const char* ahead, std::size_t aheadLines,
          bool stream) {
  const std::size_t stripBytes = p.quads * kQuadBytes;
  const std::uint8_t* a = p.a + row * p.lda;
  const std::int8_t* w = p.weights + strip * stripBytes;
  __m512i acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_si512();
  }
  prefetchNextOutputs(p, row + R, R, strip, NV);
  for (std::size_t quad = 0; quad < p.quads; ++quad) {
    if (quad < aheadLines) prefetchToL2(ahead + quad * 64);
    if (stream && quad + kStreamQuads < p.quads) {
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        prefetchToL2(reinterpret_cast<const char*>(w + v * stripBytes + (quad + kStreamQuads) * kQuadBytes));
      }
    }
    __m512i wv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) wv[v] = _mm512_loadu_si512(w + v * stripBytes + quad * kQuadBytes);
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
      const __m512i av = _mm512_set1_epi32(load32(a + r * p.lda + 4 * quad));
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) dpbusd(acc[r][v], av, wv[v]);
    }
  }
  if (p.beta != 0.0f) {
    storeTile<R, NV, true>(p, row, strip, acc);
  } else {
    storeTile<R, NV, false>(p, row, strip, acc);
  }
}

// y = rowScale·(total − zero·scaledColSum) (+ beta·y) for a grouped tile, as storeTile() does it.
template <int R, int NV, bool Accumulate>
__attribute__((always_inline)) inline void storeGroupedTile(const Product& p, std::size_t row, std::size_t strip,
                                                            const __m512 (&total)[R][NV]) {
  float* const c = p.c + row * p.ldc;
  const std::size_t ldc = p.ldc, cols = p.cols;
  const float* const scaledColSums = p.scaledColSum;
  const __m512 beta = _mm512_set1_ps(p.beta);
  __m512 zero[R], scale[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    zero[r] = _mm512_set1_ps(-static_cast<float>(p.rowZero[row + r]));
    scale[r] = _mm512_set1_ps(p.rowScale[row + r]);
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) {
    const std::size_t col = (strip + v) * kStripColumns;
    const __mmask16 mask = col < cols ? columnMask(cols - col) : 0;
    const __m512 scaledColSum = _mm512_loadu_ps(scaledColSums + col);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      __m512 y = _mm512_mul_ps(_mm512_fmadd_ps(zero[r], scaledColSum, total[r][v]), scale[r]);
      float* out = c + static_cast<std::size_t>(r) * ldc + col;
      if constexpr (Accumulate) y = _mm512_fmadd_ps(beta, _mm512_maskz_loadu_ps(mask, out), y);
      _mm512_mask_storeu_ps(out, mask, y);
    }
  }
}

// The same with group-wise weight scales: each group's integer sums are scaled and added in float.
template <int R, int NV>
void groupedTile(const Product& p, std::size_t row, std::size_t strip, const char* ahead, std::size_t aheadLines,
                 bool /*stream*/) {
  const std::size_t stripBytes = p.quads * kQuadBytes, lda = p.lda, groupQuads = p.groupQuads;
  const std::size_t groups = p.quads / groupQuads;
  const std::uint8_t* a = p.a + row * lda;
  const std::int8_t* w = p.weights + strip * stripBytes;
  const float* const groupScale = p.groupScale;
  __m512 total[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) total[r][v] = _mm512_setzero_ps();
  }
  prefetchNextOutputs(p, row + R, R, strip, NV);
  for (std::size_t g = 0; g < groups; ++g) {
    if (g < aheadLines) prefetchToL2(ahead + g * 64);
    __m512i acc[R][NV];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_si512();
    }
    for (std::size_t quad = g * groupQuads; quad < (g + 1) * groupQuads; ++quad) {
      __m512i wv[NV];
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) wv[v] = _mm512_loadu_si512(w + v * stripBytes + quad * kQuadBytes);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512i av = _mm512_set1_epi32(load32(a + r * lda + 4 * quad));
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) dpbusd(acc[r][v], av, wv[v]);
      }
    }
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const __m512 s = _mm512_loadu_ps(groupScale + ((strip + v) * groups + g) * kStripColumns);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) total[r][v] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[r][v]), s, total[r][v]);
    }
  }
  if (p.beta != 0.0f) {
    storeGroupedTile<R, NV, true>(p, row, strip, total);
  } else {
    storeGroupedTile<R, NV, false>(p, row, strip, total);
  }
}

using TileFn = void (*)(const Product&, std::size_t, std::size_t, const char*, std::size_t, bool);

// 6 × 4 tiles: 24 accumulators, 4 weight vectors and a broadcast in the 32 registers; per quad 10
// loads feed 24 vpdpbusd, which keeps both vpdpbusd pipes of a Zen 5 core busy. The grouped tile
// keeps float totals too, so it is 4 × 2 (8 sums, 8 totals): 4 rows rather than 2 halve the weight
// bytes each vpdpbusd reads from L2, and at 3 × 4 GCC spills inside the quad loop.
constexpr int kRows = 6, kStrips = 4, kGroupedRows = 4, kGroupedStrips = 2;

template <int R, int... V>
constexpr std::array<TileFn, sizeof...(V)> rowOf(std::integer_sequence<int, V...>) {
  return {&tile<R, V + 1>...};
}

template <int R, int... V>
constexpr std::array<TileFn, sizeof...(V)> groupedRowOf(std::integer_sequence<int, V...>) {
  return {&groupedTile<R, V + 1>...};
}

template <int... Rs>
constexpr std::array<std::array<TileFn, kStrips>, sizeof...(Rs)> tableOf(std::integer_sequence<int, Rs...>) {
  return {rowOf<Rs + 1>(std::make_integer_sequence<int, kStrips>())...};
}

template <int... Rs>
constexpr std::array<std::array<TileFn, kGroupedStrips>, sizeof...(Rs)> groupedTableOf(
    std::integer_sequence<int, Rs...>) {
  return {groupedRowOf<Rs + 1>(std::make_integer_sequence<int, kGroupedStrips>())...};
}

constexpr auto kTiles = tableOf(std::make_integer_sequence<int, kRows>());
constexpr auto kGroupedTiles = groupedTableOf(std::make_integer_sequence<int, kGroupedRows>());

void product(const Product& p) {
  const bool grouped = p.groupQuads != 0;
  const std::size_t tileRows = grouped ? kGroupedRows : kRows;
  const std::size_t tileStrips = grouped ? kGroupedStrips : kStrips;
  // Four strips at a time, over every row: their weights (64 KiB per 1024 of depth) stay in L2
  // while the row tiles stream past, each row tile's activations in L1. The weights the next call
  // reads first (p.ahead) are fetched into L2 meanwhile, spread evenly over the tiles: the first
  // row tile of a group otherwise waits for memory, several times longer than it multiplies.
  const std::size_t rowTiles = (p.rows + tileRows - 1) / tileRows;
  const std::size_t groupCount = (p.strips + kStrips - 1) / kStrips;
  const std::size_t tilesPerGroup = rowTiles * ((kStrips + tileStrips - 1) / tileStrips);
  const std::size_t aheadLines = (p.aheadBytes + 63) / 64;
  const std::size_t linesPerTile = (aheadLines + groupCount * tilesPerGroup - 1) / (groupCount * tilesPerGroup);
  const char* ahead = static_cast<const char*>(p.ahead);
  std::size_t aheadLeft = aheadLines;
  for (std::size_t group = 0; group < p.strips; group += kStrips) {
    const std::size_t groupEnd = std::min<std::size_t>(p.strips, group + kStrips);
    for (std::size_t row = 0; row < p.rows; row += tileRows) {
      const std::size_t rows = std::min(tileRows, p.rows - row);
      for (std::size_t strip = group; strip < groupEnd; strip += tileStrips) {
        const std::size_t strips = std::min(tileStrips, groupEnd - strip);
        const TileFn fn = grouped ? kGroupedTiles[rows - 1][strips - 1] : kTiles[rows - 1][strips - 1];
        const std::size_t lines = std::min(linesPerTile, aheadLeft);
        fn(p, row, strip, ahead, lines, row == 0);
        ahead += lines * 64;
        aheadLeft -= lines;
      }
    }
  }
}

const KernelSet kSet{"avx512-vnni", quantize, product, unpackNibblesAvx2};

}  // namespace

const KernelSet& avx512VnniSet() { return kSet; }

}  // namespace murmly::kernels::int8gemm::x86

#pragma GCC diagnostic pop
