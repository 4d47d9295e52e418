#include "platform/speechengine/Int8Gemm.h"

// Processors without x86 vector kernels: the portable set only.
namespace murmly::kernels::int8gemm {

const KernelSet* avx2Kernels() { return nullptr; }
const KernelSet* avx512VnniKernels() { return nullptr; }

}  // namespace murmly::kernels::int8gemm
