#pragma once

#include "platform/speechengine/Int8Gemm.h"

// The x86 kernel sets, each compiled for its own instruction set; x86/Int8GemmDispatch.cpp hands
// them out only on processors that run them.
namespace murmly::kernels::int8gemm::x86 {

const KernelSet& avx2Set();
const KernelSet& avx512VnniSet();

}  // namespace murmly::kernels::int8gemm::x86
