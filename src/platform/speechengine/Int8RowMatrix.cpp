/*
 * Quantises a float matrix to int8 with one scale per row and multiplies it by float vectors. The
 * constructor fixes layout, stride and scales, which the other methods only read. multiplyRows
 * expects a ByRow matrix and multiplyColumns a ByColumn one; neither checks, so the caller must
 * pair them. Both cover only rows first to last − 1, add up unscaled int8 products in float and
 * apply the row's scale once at the end. Each has an AVX-512 path and a scalar one.
 */
#include "platform/speechengine/Int8RowMatrix.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace murmly {

namespace {

constexpr std::size_t kLanes = 16;

// Rounds up to the next multiple, so 17 with 16 gives 32; multiple must not be 0.
std::size_t roundUp(std::size_t value, std::size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Tests the same three features that MURMLY_AVX512 enables below; the two lists must stay equal,
// or a processor lacking one could meet an illegal instruction.
bool detectAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl");
}

// Set once during static initialisation, so selectIsa in Kernels.cpp has no effect on the path
// taken here.
const bool kAvx512 = detectAvx512();

// GCC 12's AVX-512 conversion intrinsics start from an "undefined" register that its own
// uninitialised-use analysis then reports; the warning is about the header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define MURMLY_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

MURMLY_AVX512 inline __m512 widen(__m128i bytes) { return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes)); }

// Five remaining lanes give 0x1F, sixteen or more give 0xFFFF. The comparison also keeps large
// counts out of the shift, which is undefined from 32 up.
MURMLY_AVX512 inline __mmask16 laneMask(std::size_t remaining) {
  return static_cast<__mmask16>(remaining >= kLanes ? 0xFFFFu : (1u << remaining) - 1u);
}

// Four rows against x at once, so that each load of x serves four rows.
MURMLY_AVX512 void multiplyRowsAvx512(const std::int8_t* q, std::size_t stride, std::size_t cols,
                                      const float* scales, const float* x, std::size_t first, std::size_t last,
                                      float* y, bool accumulate) {
  std::size_t r = first;
  for (; r + 4 <= last; r += 4) {
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (std::size_t c = 0; c < cols; c += kLanes) {
      const __mmask16 mask = laneMask(cols - c);
      const __m512 xv = _mm512_maskz_loadu_ps(mask, x + c);
      for (std::size_t i = 0; i < 4; ++i) {
        // ByRow rows are not padded: bytes past cols belong to the next row or lie beyond the
        // buffer. The mask reads them as zeros, which add nothing.
        const __m128i bytes = _mm_maskz_loadu_epi8(mask, q + (r + i) * stride + c);
        acc[i] = _mm512_fmadd_ps(widen(bytes), xv, acc[i]);
      }
    }
    for (std::size_t i = 0; i < 4; ++i) {
      const float value = scales[r + i] * _mm512_reduce_add_ps(acc[i]);
      y[r + i] = accumulate ? y[r + i] + value : value;
    }
  }
  // The last one to three rows, each summed by the same operations in the same order as in a group
  // of four.
  for (; r < last; ++r) {
    __m512 acc = _mm512_setzero_ps();
    for (std::size_t c = 0; c < cols; c += kLanes) {
      const __mmask16 mask = laneMask(cols - c);
      acc = _mm512_fmadd_ps(widen(_mm_maskz_loadu_epi8(mask, q + r * stride + c)), _mm512_maskz_loadu_ps(mask, x + c),
                            acc);
    }
    const float value = scales[r] * _mm512_reduce_add_ps(acc);
    y[r] = accumulate ? y[r] + value : value;
  }
}

// Eight vectors of 16 rows (128 outputs) per strip kept in registers over all the pairs.
MURMLY_AVX512 void multiplyColumnsAvx512(const std::int8_t* q, std::size_t stride, const float* scales,
                                         const std::uint32_t* columns, const float* values, std::size_t count,
                                         const float* bias, std::size_t first, std::size_t last, float* y) {
  constexpr std::size_t kStrip = 8 * kLanes;
  for (std::size_t r0 = first; r0 < last; r0 += kStrip) {
    // With 40 rows left this is 48 / 16 = 3 vectors. The whole-vector loads stay inside the padded
    // column only if r0 is a multiple of 16: with a stride of 32, starting at row 17 would read up
    // to byte 32, one past the column.
    const std::size_t vectors = std::min(kStrip, roundUp(last - r0, kLanes)) / kLanes;
    __m512 acc[8];
    for (std::size_t v = 0; v < 8; ++v) acc[v] = _mm512_setzero_ps();
    for (std::size_t k = 0; k < count; ++k) {
      const __m512 value = _mm512_set1_ps(values[k]);
      // With 130 rows the stride is 144, so column 3 at r0 = 128 starts at byte 3 · 144 + 128 =
      // 560.
      const std::int8_t* column = q + columns[k] * stride + r0;
      if (vectors == 8) {
        for (std::size_t v = 0; v < 8; ++v) {
          const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + v * kLanes));
          acc[v] = _mm512_fmadd_ps(widen(bytes), value, acc[v]);
        }
      } else {
        // The columns are padded to a multiple of 16 rows, so whole vectors may be read.
        for (std::size_t v = 0; v < vectors; ++v) {
          const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + v * kLanes));
          acc[v] = _mm512_fmadd_ps(widen(bytes), value, acc[v]);
        }
      }
    }
    for (std::size_t v = 0; v < vectors; ++v) {
      const std::size_t r = r0 + v * kLanes;
      const __mmask16 mask = laneMask(last - r);
      // Unlike the columns, scales has no padding, so its loads are masked. The masked store
      // likewise leaves y from last onwards untouched, as those rows may belong to another range.
      const __m512 scaled = _mm512_fmadd_ps(acc[v], _mm512_maskz_loadu_ps(mask, scales + r),
                                            _mm512_maskz_loadu_ps(mask, bias + r));
      _mm512_mask_storeu_ps(y + r, mask, scaled);
    }
  }
}

#undef MURMLY_AVX512
#pragma GCC diagnostic pop

}  // namespace

Int8RowMatrix::Int8RowMatrix(const float* w, std::size_t rows, std::size_t cols, Layout layout)
    : rows_(rows), cols_(cols), layout_(layout) {
  if (rows == 0 || cols == 0 || w == nullptr) throw std::invalid_argument("an int8 matrix needs rows and columns");
  stride_ = layout == Layout::ByRow ? cols : roundUp(rows, kLanes);
  // The zero fill matters: it supplies the padding of ByColumn and the values of rows skipped
  // below for a zero scale.
  values_.assign(layout == Layout::ByRow ? rows * cols : cols * stride_, 0);
  scales_.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = w + r * cols;
    float peak = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) peak = std::max(peak, std::fabs(row[c]));
    // The largest magnitude lands on ±127. A row of 0.5, −1.27 and 0.004 has scale 0.01 and is
    // stored as 50, −127 and 0.
    const float scale = peak / 127.0f;
    scales_[r] = scale;
    // Leaves the row at 0 and avoids dividing by a zero scale.
    if (scale == 0.0f) continue;
    for (std::size_t c = 0; c < cols; ++c) {
      // nearbyint rounds half to even in the default rounding mode, as NumPy's rint does.
      const float rounded = std::clamp(std::nearbyint(row[c] / scale), -127.0f, 127.0f);
      const auto value = static_cast<std::int8_t>(rounded);
      // Row 1, column 2 goes to index 7 with ByRow and 5 columns, and to 2 · 16 + 1 = 33 with
      // ByColumn and a stride of 16. at() and the products repeat this rule, so they must change
      // together.
      values_[layout == Layout::ByRow ? r * stride_ + c : c * stride_ + r] = value;
    }
  }
}

float Int8RowMatrix::at(std::size_t row, std::size_t col) const {
  const std::int8_t q = values_[layout_ == Layout::ByRow ? row * stride_ + col : col * stride_ + row];
  return static_cast<float>(q) * scales_[row];
}

void Int8RowMatrix::multiplyRows(const float* x, std::size_t first, std::size_t last, float* y,
                                 bool accumulate) const {
  if (kAvx512) return multiplyRowsAvx512(values_.data(), stride_, cols_, scales_.data(), x, first, last, y, accumulate);
  for (std::size_t r = first; r < last; ++r) {
    const std::int8_t* row = values_.data() + r * stride_;
    float sum = 0.0f;
    // Adds one product at a time, where the AVX-512 path keeps 16 partial sums, so the two paths
    // may differ in the last bits.
    for (std::size_t c = 0; c < cols_; ++c) sum += static_cast<float>(row[c]) * x[c];
    const float value = scales_[r] * sum;
    y[r] = accumulate ? y[r] + value : value;
  }
}

void Int8RowMatrix::multiplyColumns(const std::uint32_t* columns, const float* values, std::size_t count,
                                    const float* bias, std::size_t first, std::size_t last, float* y) const {
  if (kAvx512) {
    return multiplyColumnsAvx512(values_.data(), stride_, scales_.data(), columns, values, count, bias, first, last, y);
  }
  for (std::size_t r = first; r < last; ++r) {
    float sum = 0.0f;
    // Takes the pairs in the given order, as the vector path does. A column listed twice counts
    // twice, and with count 0 the sum stays 0 and y[r] becomes bias[r].
    for (std::size_t k = 0; k < count; ++k) sum += values[k] * static_cast<float>(values_[columns[k] * stride_ + r]);
    y[r] = bias[r] + scales_[r] * sum;
  }
}

}  // namespace murmly
