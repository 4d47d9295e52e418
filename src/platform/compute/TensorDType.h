#pragma once

#include <cstddef>

namespace murmly {

// Element types a safetensors file may hold. BF16 and U32 carry the packed 4-bit weights and
// their scales of the language model; the speech engine's files use the others.
enum class TensorDType { f32, f16, bf16, i8, u8, u32 };

// The dtype's name in a safetensors header ("F32", "BF16", ...).
const char* toString(TensorDType dtype);
std::size_t elementSize(TensorDType dtype);

}  // namespace murmly
