#pragma once

#include "platform/speechengine/Int8Gemm.h"

// The x86 kernel sets, each compiled for its own instruction set; x86/Int8GemmDispatch.cpp hands
// them out only on processors that run them.
namespace murmly::kernels::int8gemm::x86 {

const KernelSet& avx2Set();
// The AVX2 unpacking of int4 quads, which the AVX-512 set uses too.
void unpackNibblesAvx2(const std::uint8_t* packed, std::size_t quads, std::int8_t* out);
const KernelSet& avx512VnniSet();

}  // namespace murmly::kernels::int8gemm::x86
