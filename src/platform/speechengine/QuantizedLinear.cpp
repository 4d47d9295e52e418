#include "platform/speechengine/QuantizedLinear.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/speechengine/Kernels.h"
#include "platform/compute/ThreadPool.h"

namespace murmly {

namespace {

// Output rows per SGEMM call: SGEMM repacks the activations for every call, which costs about as
// much as the product when a call covers only 16 outputs; 64 keeps that to a small share.
constexpr std::size_t kSgemmPanelRows = 64;
// Panels per task of the panel kernel. More would read each row tile's inputs once for several
// panels, but measured on 15 cores one is faster: fewer, larger tasks balance worse.
constexpr std::size_t kPanelsPerTask = 1;
// Fewer rows than this take the SGEMM path.
constexpr std::size_t kMinPanelKernelRows = 8;
// The row split: at least this many tasks per thread, of at least this many rows.
constexpr std::size_t kMinTasksPerThread = 3;
constexpr std::size_t kMinRowsPerPart = 24;

std::string describe(const LinearWeightView& view) { return std::to_string(view.out) + "x" + std::to_string(view.in); }

}  // namespace

QuantizedLinear::QuantizedLinear(const LinearWeightView& view) : view_(view) {
  if (view.out == 0 || view.in == 0) throw std::invalid_argument("linear weight " + describe(view) + " is empty");
  if (view.data == nullptr) throw std::invalid_argument("linear weight " + describe(view) + " has no data");
  if (view.format != WeightFormat::Float32 && view.scales == nullptr) {
    throw std::invalid_argument("quantised linear weight " + describe(view) + " has no scales");
  }
  if (view.format == WeightFormat::Int4 &&
      (view.groupSize == 0 || view.groupSize % 2 != 0 || view.in % view.groupSize != 0)) {
    throw std::invalid_argument("int4 linear weight " + describe(view) + " has group size " +
                                std::to_string(view.groupSize) + ", which must be even and divide " +
                                std::to_string(view.in));
  }
}

void QuantizedLinear::dequantizeRows(std::size_t first, std::size_t count, float* out) const {
  const std::size_t in = view_.in;
  switch (view_.format) {
    case WeightFormat::Float32: {
      const float* w = static_cast<const float*>(view_.data) + first * in;
      std::copy(w, w + count * in, out);
      return;
    }
    case WeightFormat::Int8: {
      const auto* q = static_cast<const std::int8_t*>(view_.data);
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t o = first + r;
        kernels::dequantizeInt8(q + o * in, in, view_.scales[o], out + r * in);
      }
      return;
    }
    case WeightFormat::Int4: {
      const auto* packed = static_cast<const std::uint8_t*>(view_.data);
      const std::size_t groups = in / view_.groupSize;
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t o = first + r;
        kernels::dequantizeInt4(packed + o * (in / 2), in, view_.scales + o * groups, view_.groupSize, out + r * in);
      }
      return;
    }
  }
}

void QuantizedLinear::packPanel(std::size_t first, float* panel) const {
  const std::size_t width = kernels::kPanelWidth, in = view_.in;
  const std::size_t count = std::min(width, view_.out - first);
  if (count == width) {
    if (view_.format == WeightFormat::Int8 &&
        kernels::packInt8Panel(static_cast<const std::int8_t*>(view_.data) + first * in, in, view_.scales + first,
                               panel)) {
      return;
    }
    if (view_.format == WeightFormat::Int4 &&
        kernels::packInt4Panel(static_cast<const std::uint8_t*>(view_.data) + first * (in / 2), in,
                               view_.scales + first * (in / view_.groupSize), view_.groupSize, panel)) {
      return;
    }
  }
  thread_local std::vector<float> rowsBuffer;
  rowsBuffer.resize(std::max(rowsBuffer.size(), count * in));
  dequantizeRows(first, count, rowsBuffer.data());
  kernels::transpose(rowsBuffer.data(), count, in, in, panel, width);
  if (count < width) {
    for (std::size_t k = 0; k < in; ++k) std::fill(panel + k * width + count, panel + (k + 1) * width, 0.0f);
  }
}

void QuantizedLinear::apply(const float* x, std::size_t rows, std::size_t ldx, float* y, std::size_t ldy, float alpha,
                            float beta, ThreadPool* pool, Epilogue epilogue) const {
  if (rows == 0) return;
  kernels::useSingleThreadedBlas();
  // Below a few rows the panel's transposition is not repaid: a matrix-vector product reads each
  // weight once either way, and SGEMM reads float weights where they lie.
  const bool panelKernel = kernels::hasPanelKernel() && rows >= kMinPanelKernelRows;
  const std::size_t width = panelKernel ? kernels::kPanelWidth * kPanelsPerTask : kSgemmPanelRows;
  const std::size_t panels = (view_.out + width - 1) / width;
  // Split the rows too when there are few panels, so that every thread gets work; each part
  // expands its panels again, one pass over them against rows/parts dot products per weight.
  // Each output is computed the same way whatever the split, so the result is the same bits on
  // any pool.
  const std::size_t threads = pool == nullptr ? 1 : pool->size();
  const std::size_t wantedParts = (kMinTasksPerThread * threads + panels - 1) / panels;
  const std::size_t maxParts = std::max<std::size_t>(1, rows / kMinRowsPerPart);
  const std::size_t parts = std::clamp<std::size_t>(wantedParts, 1, maxParts);
  const std::size_t rowsPerPart = (rows + parts - 1) / parts;
  parallelForOrInline(pool, panels * parts, [&](std::size_t task) {
    const std::size_t first = (task / parts) * width;
    const std::size_t firstRow = (task % parts) * rowsPerPart;
    if (firstRow >= rows) return;
    const std::size_t count = std::min(width, view_.out - first);
    const std::size_t partRows = std::min(rowsPerPart, rows - firstRow);
    const float* xs = x + firstRow * ldx;
    float* out = y + firstRow * ldy + first;
    thread_local std::vector<float> buffer;
    if (panelKernel) {
      const std::size_t panelFloats = view_.in * kernels::kPanelWidth;
      const std::size_t panelCount = (count + kernels::kPanelWidth - 1) / kernels::kPanelWidth;
      buffer.resize(std::max(buffer.size(), panelCount * panelFloats));
      for (std::size_t p = 0; p < panelCount; ++p) {
        packPanel(first + p * kernels::kPanelWidth, buffer.data() + p * panelFloats);
      }
      kernels::panelProduct(xs, ldx, partRows, view_.in, buffer.data(), count, alpha, beta, out, ldy);
    } else {
      const float* w = nullptr;
      if (view_.format == WeightFormat::Float32) {
        w = static_cast<const float*>(view_.data) + first * view_.in;
      } else {
        buffer.resize(std::max(buffer.size(), count * view_.in));
        dequantizeRows(first, count, buffer.data());
        w = buffer.data();
      }
      kernels::gemmTransB(partRows, count, view_.in, alpha, xs, ldx, w, view_.in, beta, out, ldy);
    }
    if (epilogue == Epilogue::Silu) {
      for (std::size_t r = 0; r < partRows; ++r) kernels::silu(out + r * ldy, count);
    }
  });
}

}  // namespace murmly
