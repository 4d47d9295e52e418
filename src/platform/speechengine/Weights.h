#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/compute/TensorDType.h"

namespace murmly {

class SafetensorsFile;

// How a weight's values are to be read.
enum class TensorQuantization {
  none,  // plain values of `dtype` (float tensors are always f32 here; f16 is widened at load)
  int8,  // I8 with its true shape; W[o,...] = q[o,...] * scales[o]
  int4,  // U8 [rows, cols/2], two signed nibbles per byte (element 2j low, 2j+1 high);
         // W[o,i] = q[o,i] * scales[o*(cols/groupSize) + i/groupSize]
};

// One loaded tensor. Pointers lead into the read-only mapping of the model file (or into the
// owning Weights' buffers for widened F16 data) and stay valid as long as the Weights lives.
struct TensorView {
  std::string name;
  TensorDType dtype = TensorDType::f32;
  std::vector<std::size_t> shape;  // as stored; int4 weights are stored [rows, cols/2]
  const void* data = nullptr;
  std::size_t byteSize = 0;

  TensorQuantization quantization = TensorQuantization::none;
  const float* scales = nullptr;  // int8: [rows]; int4: [rows, cols/groupSize]
  std::size_t groupSize = 0;      // int4 only

  std::size_t elementCount() const;
  // The weight as a matrix: rows = shape[0], cols = product of the other dims (for int4 the
  // logical count, twice the stored bytes per row). Conv weights [out,in,k] read as [out,in*k].
  std::size_t rows() const;
  std::size_t cols() const;

  // Typed access; each throws a ModelLoadError naming the tensor when the dtype differs.
  const float* f32() const;
  const std::int8_t* i8() const;
  const std::uint8_t* u8() const;
};

// The tensors of one artifact ("Encoder.mlmodelc" and so on), looked up by their
// state-dict names. Immutable after loading, so any number of threads may read it at once.
//
// The encoder (Encoder.h) is built from `const EncoderConfig&` plus `const Weights&` of the
// encoder artifact and implements AcousticEncoder; the model loader has already checked every
// tensor named in docs/speech-model-format.md for presence, dtype and shape against the
// config, and joined each quantised weight with its `.scale` tensor (the `.scale` tensors are
// not looked up separately). The encoder must not copy quantised weights and must be callable
// concurrently on distinct inputs (long audio encodes up to four windows at once).
class Weights {
 public:
  Weights(std::string artifact, std::shared_ptr<const SafetensorsFile> file,
          std::map<std::string, TensorView, std::less<>> tensors,
          std::vector<std::vector<float>> ownedBuffers);
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;
  Weights(Weights&&) noexcept;
  Weights& operator=(Weights&&) noexcept;
  ~Weights();

  // The tensor of that name; throws ModelLoadError "<artifact>: tensor <name> is missing".
  const TensorView& tensor(std::string_view name) const;
  // The tensor of that name, or null.
  const TensorView* find(std::string_view name) const;

  const std::string& artifact() const { return artifact_; }
  const std::map<std::string, TensorView, std::less<>>& all() const { return tensors_; }

 private:
  std::string artifact_;
  std::shared_ptr<const SafetensorsFile> file_;  // keeps the mapping alive
  std::map<std::string, TensorView, std::less<>> tensors_;
  std::vector<std::vector<float>> ownedBuffers_;
};

// The encoder's tensors are an ordinary artifact's.
using EncoderWeights = Weights;

}  // namespace murmly
