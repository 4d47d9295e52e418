#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/speechengine/QuantizedLinear.h"

namespace murmly {

// A tensor's storage reused from call to call: grown (and only then filled) when it is too small,
// never shrunk. For buffers that are written whole before they are read; the caller keeps one
// per thread (thread_local), so calls on different threads never share one.
inline float* reuseScratch(std::vector<float>& buffer, std::size_t floats) {
  if (buffer.size() < floats) buffer.resize(floats);
  return buffer.data();
}

// The input rows of the next products in the forms they read: floats, rows quantised for the
// integer product, or both. The pass that makes the rows (a norm, the convolution module's
// depthwise step) writes each block of them in every form at once, so no product needs a
// quantisation pass and a join of its own. Reused by every layer and call on one encoding thread;
// blocks of rows are written by the pool's threads, each block by one of them.
class ProductInput {
 public:
  // Room for `rows` rows of `dim` values in the forms the given products read. On the calling
  // thread, before the pass that writes the rows.
  void prepare(std::size_t rows, std::size_t dim, std::initializer_list<const QuantizedLinear*> readers) {
    floats_ = quantized_ = false;
    for (const QuantizedLinear* reader : readers) (reader->integerProduct() ? quantized_ : floats_) = true;
    dim_ = dim;
    if (floats_) reuseScratch(floatRows_, rows * dim);
    if (quantized_) {
      view_.stride = QuantizedLinear::quantizedStride(dim);
      if (bytes_.size() < rows * view_.stride) bytes_.resize(rows * view_.stride);
      if (scale_.size() < rows) {
        scale_.resize(rows);
        zero_.resize(rows);
      }
      view_.bytes = bytes_.data();
      view_.scale = scale_.data();
      view_.zero = zero_.data();
    }
  }

  bool keepsFloats() const { return floats_; }
  bool keepsQuantized() const { return quantized_; }
  float* floats() { return floatRows_.data(); }

  // Rows [begin, end): produce(out, ld) writes them (end − begin rows of dim values, leading
  // dimension ld), into the kept floats or, when only quantised rows are kept, into a block of
  // the calling thread; they are then quantised from there.
  template <class Produce>
  void write(std::size_t begin, std::size_t end, Produce&& produce) {
    if (floats_) {
      produce(floatRows_.data() + begin * dim_, dim_);
      if (quantized_) quantize(floatRows_.data() + begin * dim_, dim_, begin, end);
      return;
    }
    thread_local std::vector<float> block;
    float* out = reuseScratch(block, (end - begin) * dim_);
    produce(out, dim_);
    quantize(out, dim_, begin, end);
  }

  // Quantises rows [begin, end) from `source` (their first row, leading dimension ld).
  void quantize(const float* source, std::size_t ld, std::size_t begin, std::size_t end) {
    QuantizedLinear::quantizeRows(source, ld, end - begin, dim_, bytes_.data() + begin * view_.stride,
                                  scale_.data() + begin, zero_.data() + begin);
  }

  // A product of `linear` (one of the readers given to prepare()) on these rows.
  QuantizedLinear::Call call(const QuantizedLinear& linear, float* y, std::size_t ldy, float alpha = 1.0f,
                             float beta = 0.0f, Epilogue epilogue = Epilogue::None) const {
    QuantizedLinear::Call c;
    c.linear = &linear;
    if (linear.integerProduct()) {
      c.quantized = &view_;
    } else {
      c.x = floatRows_.data();
      c.ldx = dim_;
    }
    c.y = y;
    c.ldy = ldy;
    c.alpha = alpha;
    c.beta = beta;
    c.epilogue = epilogue;
    return c;
  }

 private:
  bool floats_ = false, quantized_ = false;
  std::size_t dim_ = 0;
  std::vector<float> floatRows_;
  std::vector<std::uint8_t> bytes_;
  std::vector<float> scale_;
  std::vector<std::int32_t> zero_;
  QuantizedRows view_;
};

}  // namespace murmly
