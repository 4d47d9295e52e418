// AVX2 kernels; this file alone is compiled with -mavx2 -mfma and its kernels are handed out
// only when the processor reports both.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "platform/lm/QuantizedKernels.h"

namespace murmly::lm {
namespace {

// Multiplies 4-bit weight matrices by token inputs in 256-bit registers, and quantises float
// inputs to signed bytes. The float path expands the codes to floats, applies each group's scale
// and bias, and multiplies them into PreparedInput. The packed path takes 16-row groups, forms
// integer dot products with QuantizedInput, and applies scale and bias afterwards. Both write
// token t's result for row r at y[t * ldy + r] and touch only the rows from rowBegin up to rowEnd.
// Callers reach the functions through one constant table, handed out after a processor check.
inline __m256 widen(__m128i bytes) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)); }

// The 64 nibbles of one block as eight vectors of 8 floats in PreparedInput's order: the low
// nibbles of bytes 0-31 (even elements), then the high nibbles (odd elements).
inline void unpack(const std::uint8_t* block, __m256 q[8]) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, mask);
  // AVX2 has no per-byte shift, so 16-bit words are shifted and the mask clears the bits that
  // cross over from the neighbouring byte: 0xAB12 becomes 0x0AB1, then 0x0A01.
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
  const __m128i parts[4] = {_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1),
                            _mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)};
  for (int p = 0; p < 4; ++p) {
    q[2 * p] = widen(parts[p]);
    // widen converts only the low 8 bytes, so the upper 8 are moved down first.
    q[2 * p + 1] = widen(_mm_srli_si128(parts[p], 8));
  }
}

// Folds 8 lanes to 4, 2 and 1. The order of the additions affects the rounding of the result.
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
  // groupSize must be at least 64, or this is zero and the division below fails. With groupSize
  // 128, blocks 0 and 1 share the row's first scale and bias, blocks 2 and 3 the second.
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
    // Done before the token loop, so the cost of dequantising is shared by all NT tokens.
    for (auto& part : q) part = _mm256_fmadd_ps(part, scale, bias);
    for (int t = 0; t < NT; ++t) {
      // The tile's tokens have their copies of block b side by side, 64 floats apart, so t0 must
      // start a run of NT tokens stored that way.
      const float* xb = xb0 + 64 * t;
      for (int i = 0; i < 8; ++i) acc[t] = _mm256_fmadd_ps(q[i], _mm256_loadu_ps(xb + 8 * i), acc[t]);
    }
  }
  for (int t = 0; t < NT; ++t) y[(t0 + t) * ldy + r] = horizontalSum(acc[t]);
}

void matVec(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t rowBegin, std::size_t rowEnd) {
  // An ldy of 0 is enough because only token 0 is computed: the index reduces to y[r].
  for (std::size_t r = rowBegin; r < rowEnd; ++r) rowTile<1>(w, x, r, 0, y, 0);
}

void matMul(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t ldy, std::size_t rowBegin,
            std::size_t rowEnd) {
  // Four accumulators and the eight code vectors together fit in AVX2's sixteen registers.
  constexpr std::size_t kTile = 4;
  constexpr std::size_t kRowChunk = 16;
  for (std::size_t chunk = rowBegin; chunk < rowEnd; chunk += kRowChunk) {
    const std::size_t chunkEnd = std::min(rowEnd, chunk + kRowChunk);
    std::size_t t0 = 0;
    for (; t0 + kTile <= x.tokens; t0 += kTile) {
      for (std::size_t r = chunk; r < chunkEnd; ++r) rowTile<kTile>(w, x, r, t0, y, ldy);
    }
    // Tokens that do not fill a tile go one at a time: 7 tokens make one tile of 4 and three
    // single passes.
    for (; t0 < x.tokens; ++t0) {
      for (std::size_t r = chunk; r < chunkEnd; ++r) rowTile<1>(w, x, r, t0, y, ldy);
    }
  }
}

// --- Integer kernels: each 16-row group as two halves of 8 rows ---

inline __m256 bf16x8(const std::uint8_t* p) {
  const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A bf16 value is the upper half of a 32-bit float, so shifting it up restores the float: 0x3F80
  // becomes 0x3F800000, which is 1.0.
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
}

inline __m256i broadcast4(const std::int8_t* p) {
  // memcpy reads the four bytes without alignment or aliasing trouble. Each 32-bit lane belongs to
  // one row, so every row sees the same four inputs.
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

// Rows 8 h ... 8 h + 7 of row group g against N consecutive tokens of one token tile. Codes
// (at most 15) times inputs (at most 127 in size) summed in pairs fit 16 bits, and so do the
// sums of four chunks' pairs, which are widened to 32 bits only then.
template <int N>
void halfTile(const PackedMatrix& w, std::size_t g, std::size_t h, const QuantizedInput& x, std::size_t t0,
              __m256 acc[N]) {
  const std::size_t blocks = w.blocks();
  const std::int8_t* in = x.block(t0, 0);
  const std::size_t stride = x.blockStride(t0);
  // Scales and sums lie token by token, with all blocks of one token together, whereas the values
  // step from block to block by stride.
  const float* scales = x.scales.data() + t0 * blocks;
  const float* sums = x.sums.data() + t0 * blocks;
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  for (int k = 0; k < N; ++k) acc[k] = _mm256_setzero_ps();
  const std::uint8_t* block = w.block(g, 0);
  for (std::size_t b = 0; b < blocks; ++b, block += PackedMatrix::kBlockBytes, in += stride) {
    __m256i dot[N];
    for (int k = 0; k < N; ++k) dot[k] = _mm256_setzero_si256();
    for (int half = 0; half < 2; ++half) {
      // Four chunks' pair sums (at most 4 * 2 * 2 * 15 * 127 = 30480) stay in 16 bits.
      __m256i pairs[N];
      for (int k = 0; k < N; ++k) pairs[k] = _mm256_setzero_si256();
      for (int c = 4 * half; c < 4 * half + 4; ++c) {
        // A 64-byte chunk holds 4 code bytes for each of 16 rows, so 32 * h picks this half's 8
        // rows. The aligned load requires a 32-byte boundary.
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(block + 64 * c + 32 * h));
        const __m256i lo = _mm256_and_si256(v, mask);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
        for (int k = 0; k < N; ++k) {
          // maddubs takes its first operand as unsigned and its second as signed, so the codes
          // must come first. Low nibbles meet inputs 8c to 8c + 3, high nibbles the next four.
          pairs[k] = _mm256_add_epi16(pairs[k], _mm256_maddubs_epi16(lo, broadcast4(in + 64 * k + 8 * c)));
          pairs[k] = _mm256_add_epi16(pairs[k], _mm256_maddubs_epi16(hi, broadcast4(in + 64 * k + 8 * c + 4)));
        }
      }
      // Multiplying by ones adds neighbouring 16-bit sums into 32 bits, leaving one total per row.
      for (int k = 0; k < N; ++k) dot[k] = _mm256_add_epi32(dot[k], _mm256_madd_epi16(pairs[k], ones));
    }
    // The 16 scales follow the codes at 2 bytes each, then the 16 biases; 16 * h skips the first 8
    // rows of either.
    const __m256 scale = bf16x8(block + PackedMatrix::kCodeBytes + 16 * h);
    const __m256 bias = bf16x8(block + PackedMatrix::kCodeBytes + 2 * PackedMatrix::kRows + 16 * h);
    for (int k = 0; k < N; ++k) {
      // The sum of (scale * q + bias) * x equals scale * dot + bias * sum(x), so the bias needs
      // only the block's input sum. With scale 0.5, bias -1, codes 3 and 5 and inputs 2 and 4,
      // that is 0.5 * 26 - 6 = 7, the same as 0.5 * 2 + 1.5 * 4.
      const __m256 inner = _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(dot[k]),
                                           _mm256_mul_ps(bias, _mm256_set1_ps(sums[k * blocks + b])));
      acc[k] = _mm256_fmadd_ps(_mm256_set1_ps(scales[k * blocks + b]), inner, acc[k]);
    }
  }
}

template <int N>
void storeHalf(const PackedMatrix& w, std::size_t g, std::size_t h, const QuantizedInput& x, std::size_t t0, float* y,
               std::size_t ldy, std::size_t rowBegin, std::size_t rowEnd) {
  __m256 acc[N];
  halfTile<N>(w, g, h, x, t0, acc);
  const std::size_t first = g * PackedMatrix::kRows + 8 * h;
  for (int k = 0; k < N; ++k) {
    float* out = y + (t0 + k) * ldy;
    if (first >= rowBegin && first + 8 <= rowEnd) {
      _mm256_storeu_ps(out + first, acc[k]);
    } else {
      // The half straddles the range's edge, so the lanes go through a buffer and only rows inside
      // the range are written. With first 0 and rowBegin 4, rows 0-3 of y keep their contents.
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, acc[k]);
      for (std::size_t r = std::max(first, rowBegin); r < std::min(first + 8, rowEnd); ++r) out[r] = lanes[r - first];
    }
  }
}

void packedMatMul(const PackedMatrix& w, const QuantizedInput& x, float* y, std::size_t ldy, std::size_t rowBegin,
                  std::size_t rowEnd) {
  for (std::size_t tile = 0; tile < x.tokens; tile += QuantizedInput::kTile) {
    const std::size_t tileEnd = std::min(x.tokens, tile + QuantizedInput::kTile);
    // Starts at the group that contains rowBegin: 20 gives group 1, rows 16-31, whose first half
    // is then stored from row 20 on.
    for (std::size_t g = rowBegin / PackedMatrix::kRows; g * PackedMatrix::kRows < rowEnd; ++g) {
      for (std::size_t h = 0; h < 2; ++h) {
        const std::size_t first = g * PackedMatrix::kRows + 8 * h;
        if (first >= rowEnd || first + 8 <= rowBegin) continue;
        // Tokens are taken in runs of 4, 2 and 1 that never cross a tile's end, because halfTile
        // steps through one tile's layout. A tile of 7 becomes 4 + 2 + 1.
        std::size_t t = tile;
        for (; t + 4 <= tileEnd; t += 4) storeHalf<4>(w, g, h, x, t, y, ldy, rowBegin, rowEnd);
        if (t + 2 <= tileEnd) {
          storeHalf<2>(w, g, h, x, t, y, ldy, rowBegin, rowEnd);
          t += 2;
        }
        if (t < tileEnd) storeHalf<1>(w, g, h, x, t, y, ldy, rowBegin, rowEnd);
      }
    }
  }
}

void packedMatVec(const PackedMatrix& w, const QuantizedInput& x, float* y, std::size_t rowBegin, std::size_t rowEnd) {
  // With ldy 0 every token would land on the same rows, so x must hold a single token.
  packedMatMul(w, x, y, 0, rowBegin, rowEnd);
}

// The portable quantiser's arithmetic, 8 lanes at a time (see the AVX-512 one).
void quantizeRow(const float* x, std::size_t blocks, std::int8_t* out, std::size_t outStride, float* scales,
                 float* sums) {
  // Only the sign bit is set in -0.0f, so andnot with it yields the absolute value.
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  for (std::size_t b = 0; b < blocks; ++b, out += outStride) {
    const float* in = x + b * QuantizedInput::kBlock;
    __m256 v[8];
    __m256 largest = _mm256_setzero_ps();
    for (int i = 0; i < 8; ++i) {
      v[i] = _mm256_loadu_ps(in + 8 * i);
      largest = _mm256_max_ps(largest, _mm256_andnot_ps(signMask, v[i]));
    }
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float top = _mm_cvtss_f32(m);
    // An all-zero block gets inverse 0, which avoids dividing by zero and yields zero codes and
    // scale 0. With a largest magnitude of 2, inverse is 63.5 and an input of 1 becomes 64 (a tie,
    // rounded to even), which stands for 64 * 2 / 127, about 1.008.
    const __m256 inverse = _mm256_set1_ps(top > 0 ? 127.0f / top : 0.0f);
    __m256i sum = _mm256_setzero_si256();
    for (int i = 0; i < 8; i += 2) {
      const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], inverse));
      const __m256i c = _mm256_cvtps_epi32(_mm256_mul_ps(v[i + 1], inverse));
      sum = _mm256_add_epi32(sum, _mm256_add_epi32(a, c));
      // 16 values to bytes in order: pack within lanes, then put the two lanes' halves in place.
      const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, c), 0xD8);
      const __m128i bytes = _mm_packs_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), bytes);
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    scales[b] = top / 127.0f;
    // The sum is at most 64 * 127 = 8128 in size, which a float holds exactly.
    sums[b] = static_cast<float>(_mm_cvtsi128_si32(s));
  }
}

// The initialisers are positional, so their order must follow the fields of QuantizedKernels.
const QuantizedKernels kAvx2{"avx2", matVec, matMul, packedMatVec, packedMatMul, quantizeRow};

}  // namespace

// FMA is a separate processor feature from AVX2, hence both checks. The table is static, so the
// caller must not free it; null means these kernels cannot run here.
const QuantizedKernels* avx2QuantizedKernels() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kAvx2 : nullptr;
}

}  // namespace murmly::lm
