// Processors other than x86-64: the portable kernels are the only ones.

#include "platform/lm/QuantizedKernels.h"

namespace murmly::lm {

const QuantizedKernels* avx2QuantizedKernels() { return nullptr; }
const QuantizedKernels* avx512QuantizedKernels() { return nullptr; }

}  // namespace murmly::lm
