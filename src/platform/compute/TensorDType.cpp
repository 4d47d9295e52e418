/*
 * Maps each element type to its safetensors header name and its size in bytes, from which the
 * writer computes tensor lengths and offsets.
 */
#include "platform/compute/TensorDType.h"

namespace murmly {

const char* toString(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::f32: return "F32";
    case TensorDType::f16: return "F16";
    case TensorDType::bf16: return "BF16";
    case TensorDType::i8: return "I8";
    case TensorDType::u8: return "U8";
    case TensorDType::u32: return "U32";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::size_t elementSize(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::f32:
    case TensorDType::u32: return 4;
    case TensorDType::f16:
    case TensorDType::bf16: return 2;
    case TensorDType::i8:
    case TensorDType::u8: return 1;
  }
  return 1;
}

}  // namespace murmly
